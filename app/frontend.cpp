#include "app/frontend.h"

#include "kelx/program.h"
#include "platform/display.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kelx {
namespace {

constexpr std::string_view banner = "kel-x, kel file extractor - by the kel-x developers\n";
constexpr std::string_view usage =
    "syntax: kel-x [command] [file]\n"
    "  x: extract files from kel file\n"
    "  a: archive files into kel file\n"
    "  l: list files in kel file\n"
    "\n";
constexpr std::string_view licence = "Copyright (c) 2026 the kel-x developers; released under the MIT License.\n";

// Whether the run works under the Windows rules: those of the file system it is
// given, so that a stand-in judges as the platform it stands in for.
bool isWindows(const Platform& platform) { return platform.fs.nameRules() == NameRules::windows; }

// Whether the one argument asks for the usage, in any of the forms people type for
// it, in any case: the usage is then the answer, as it is for --help.
bool asksForHelp(std::string_view argument)
{
    constexpr std::string_view forms[] = {"--help", "-h", "/h", "-?", "/?", "help"};
    const auto sameLetter = [](char form, char typed) {
        return form == (typed >= 'A' && typed <= 'Z' ? static_cast<char>(typed - 'A' + 'a') : typed);
    };
    return std::any_of(std::begin(forms), std::end(forms), [&](std::string_view form) {
        return form.size() == argument.size() && std::equal(form.begin(), form.end(), argument.begin(), sameLetter);
    });
}

// Announces each folder and file before the work on it, "[path]" and "\"path\"", and
// hands the console each transfer. Names are shown as the file system's rules show
// them (see appendDisplayable), appended in place, with no text made between.
ProgressCallback progressLines(Output& console, const Platform& platform)
{
    const NameRules shownRules = platform.fs.nameRules();
    return [&console, shownRules](const ProgressEvent& event) {
        if (event.kind == ProgressEvent::Kind::transfer) {
            console.transfer(event);
            return;
        }
        if (console.discards() || event.kind == ProgressEvent::Kind::waiting)
            return;
        if (event.kind == ProgressEvent::Kind::renamed) {
            std::string line = "kel-x: ";
            appendDisplayable(line, event.path, shownRules);
            line += ": stored as ";
            appendDisplayable(line, event.entry, shownRules);
            line += " (";
            line += event.reason;
            line += ")\n";
            console.write(line);
            return;
        }
        const bool folder = event.kind == ProgressEvent::Kind::folder;
        std::string line(folder ? "[" : "\"");
        appendDisplayable(line, event.path, shownRules);
        line += folder ? "]\n" : "\"\n";
        console.write(line);
    };
}

// What a failure struck and why, "kel-x: PATH: REASON" (or "kel-x: REASON" where it
// struck no path), shown as progress lines are shown.
void appendStruck(std::string& line, std::string_view path, std::string_view reason, NameRules rules)
{
    line += "kel-x: ";
    appendDisplayable(line, path, rules);
    if (!reason.empty()) {
        if (!path.empty())
            line += ": ";
        appendDisplayable(line, reason, rules);
    }
}

// The line that says what a failure struck and why. Where it helps, how to name the
// container instead of a folder, or that a backslash kept a quote.
std::string detailLine(const Outcome& outcome, bool packing, std::string_view argument, const Platform& platform)
{
    const NameRules rules = platform.fs.nameRules();
    std::string line;
    appendStruck(line, outcome.path, outcome.systemMessage, rules);
    // A folder stands where the container was to be written, and the argument names a
    // folder to pack: that folder's container is its name and ".kel".
    std::string container, folder;
    if (packing && outcome.kind == FailureKind::folderNotContainer &&
        library::namedBy(argument, platform.fs, container, &folder)) {
        line += "; to pack the folder ";
        appendDisplayable(line, outcome.path, rules);
        line += ", name its container: kel-x a ";
        appendDisplayable(line, outcome.path, rules);
        line += ".kel";
    }
    // In a Windows command prompt, "My Trees\zoneinfo\" arrives as My Trees\zoneinfo":
    // the backslash took the closing quote for a character of the name.
    if (isWindows(platform) && argument.ends_with('"'))
        line += "; the argument ends in a quote: leave out the backslash before the closing quote";
    line += '\n';
    return line;
}

// The entries after the first that a pack could not store, a line each, and how many
// more there were past those.
std::string furtherLines(const Outcome& outcome, NameRules rules)
{
    std::string lines;
    for (const RefusedEntry& entry : outcome.further) {
        appendStruck(lines, entry.path, entry.reason, rules);
        lines += '\n';
    }
    if (outcome.furtherUnlisted)
        lines += "and " + std::to_string(outcome.furtherUnlisted) + " more\n";
    return lines;
}

// KELX_THREADS=N writes files (x) or reads them ahead (a) on N threads; 1 is the
// one-thread run every other is measured against. Unset or unreadable, the library
// chooses.
unsigned threadsAsked()
{
    const char* asked = std::getenv("KELX_THREADS");
    if (!asked)
        return 0;
    char* end = nullptr;
    const unsigned long threads = std::strtoul(asked, &end, 10);
    return end != asked && *end == '\0' && threads >= 1 && threads <= KELX_MAX_THREADS ? static_cast<unsigned>(threads)
                                                                                        : 0;
}

unsigned threadsFor(const Platform& platform) { return platform.threads ? platform.threads : threadsAsked(); }

Outcome extract(std::string_view argument, Streams streams, const Platform& platform)
{
    std::string container, folder;
    if (Outcome named = library::namedBy(argument, platform.fs, container, &folder); !named)
        return named;
    // The folder as named, its parents as they are: x makes no more than it is asked.
    return library::extractContainer(platform.fs, container, folder, progressLines(streams.console, platform), false,
                                     threadsFor(platform), platform.buffer);
}

Outcome archive(std::string_view argument, Streams streams, const Platform& platform)
{
    std::string container, folder;
    if (Outcome named = library::namedBy(argument, platform.fs, container, &folder); !named) {
        // A folder named where the container should be cannot be written as one, as
        // a folder found at the container's name cannot ("a .").
        if (named.kind == FailureKind::folderNotContainer)
            named.code = writeFailed;
        return named;
    }
    return library::createContainer(platform.fs, folder, container, progressLines(streams.console, platform),
                                    threadsFor(platform), platform.buffer);
}

// One line per entry on the listing ("size<TAB>path", "-<TAB>path/"), each name written
// so that it reads back to its bytes (see appendListable), and a summary of the records
// and the header on the console once they are all read. Components are joined with
// "/" on every platform, as the container's own paths are: on Windows a "\\" would
// read back as the start of an escape.
Outcome list(std::string_view argument, Streams streams, const Platform& platform)
{
    std::string container;
    if (Outcome named = library::namedBy(argument, platform.fs, container, nullptr); !named)
        return named;
    const NameRules shownRules = platform.fs.nameRules();
    std::string line;
    ContainerSummary summary;
    Outcome listed = library::listContainer(
        platform.fs, container,
        [&](const ArchiveEntry& entry) {
            if (streams.listing.discards())
                return;
            line = entry.folder ? "-" : std::to_string(entry.size);
            line += '\t';
            appendListable(line, entry.path, shownRules);
            if (entry.folder)
                line += '/';
            line += '\n';
            streams.listing.write(line);
        },
        summary, platform.buffer);
    if (!summary.complete)
        return listed;
    // A listing cut short (a full disk, a closed pipe) is no listing.
    if (!streams.listing.flush()) {
        Outcome failed;
        failed.code = writeFailed;
        failed.path = "standard output";
        failed.systemMessage = "the listing could not be written in full";
        return failed;
    }
    streams.console.write(std::to_string(summary.records) + " records; header: entryCount " +
                          std::to_string(summary.entryCount) + ", iconSysOffset " + std::to_string(summary.iconSysOffset) +
                          ", iconOffset " + std::to_string(summary.iconOffset) + "\n");
    return listed;
}

struct Command {
    std::string_view letters;  // the command's letter, in either case
    std::string_view heading;
    Outcome (*run)(std::string_view argument, Streams streams, const Platform& platform);

    bool matches(std::string_view name) const { return name.size() == 1 && letters.find(name[0]) != letters.npos; }
};

// Matched in order.
constexpr Command commands[] = {{"xX", "extract files...\n\n", extract},
                                {"aA", "archive files...\n\n", archive},
                                {"lL", "list files...\n\n", list}};

// An argument typed in characters the encoding of names lacks (on Windows, the ANSI
// code page): its stand-in would be a look-alike (an "O" for an omega), naming
// another file, so it names none. Shown as typed, where the console can show it.
bool refuseInexact(Output& console, const Platform& platform, std::size_t index)
{
    if (index >= platform.typed.size() || platform.typed[index].empty())
        return false;
    console.write("kel-x: ");
    console.writeTyped(platform.typed[index]);
    console.write(": typed with characters the ANSI code page lacks, so kel-x cannot name that file\nerror: " +
                  messageFor(badName) + "\n");
    return true;
}

}  // namespace

int runCommandLine(int argc, const char* const* argv, Streams streams, const Platform& platform)
{
    Output& console = streams.console;
    console.write(banner);
    // Asked for, the usage and the version are the answer: standard output, status 0.
    if (argc == 2 && asksForHelp(argv[1])) {
        streams.listing.write(usage);
        return streams.listing.flush() ? 0 : -2;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        streams.listing.write(std::string("kel-x ") + libraryVersion() + "\n" + std::string(licence));
        return streams.listing.flush() ? 0 : -2;
    }
    if (argc != 3) {
        console.write(usage);
        return -1;
    }
    const std::string_view name = argv[1];
    for (const Command& command : commands) {
        if (!command.matches(name))
            continue;
        console.write(command.heading);
        if (refuseInexact(console, platform, 2))
            return badName;
        // Every file the command opened is closed by the time it returns, so the
        // closing line is the last word on all of them.
        const Outcome outcome = command.run(argv[2], streams, platform);
        if (outcome) {
            console.write("\ndone\n");
            return 0;
        }
        if ((!outcome.path.empty() || !outcome.systemMessage.empty()) && outcome.code != outOfMemory)
            console.write(detailLine(outcome, command.run == archive, argv[2], platform) +
                          furtherLines(outcome, platform.fs.nameRules()));
        console.write("error: " + messageFor(outcome.code) + "\n");
        return outcome.code;
    }
    console.write("error: unknown command (");
    console.write(name);
    console.write(")\n");
    return -1;
}

}  // namespace kelx
