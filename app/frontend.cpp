#include "app/frontend.h"

#include <string_view>

#include "container/format.h"
#include "container/list.h"
#include "container/pack.h"
#include "container/unpack.h"
#include "kelx/kelx.h"

namespace kelx {
namespace {

constexpr std::string_view banner = "kel-x, kel file extractor - by the kel-x developers\n";
constexpr std::string_view usage =
    "syntax: kel-x [command] [file]\n"
    "  x: extract files from kel file\n"
    "  a: archive files into kel file\n"
    "  l: list files in kel file\n"
    "\n";

// Passes the console through, and keeps what the first failure struck and why.
class NotingConsole final : public TextSink {
public:
    explicit NotingConsole(TextSink& console) : console_(console) {}

    void write(std::string_view text) override { console_.write(text); }
    void transfer(const TransferStatus& status) override { console_.transfer(status); }
    void entry(bool folder, std::string_view path) override { console_.entry(folder, path); }
    void failed(std::string_view path, std::string_view reason, int) override
    {
        path_.assign(path);
        reason_.assign(reason);
        noted_ = true;
    }
    bool discards() const override { return console_.discards(); }
    bool flush() override { return console_.flush(); }

    bool noted() const { return noted_; }
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }

private:
    TextSink& console_;
    bool noted_ = false;
    std::string path_;
    std::string reason_;
};

// The line that says what a failure struck and why: "kel-x: PATH: REASON", with the
// path shown as progress lines show it. For a folder named as a container, how to
// name its container instead, where that would help.
std::string detailLine(const NotingConsole& noted, std::string_view command, std::string_view argument,
                       FileSystem& fs)
{
    std::string line = "kel-x: ";
    appendDisplayable(line, noted.path(), fs.nameRules());
    if (!noted.reason().empty()) {
        line += ": ";
        appendDisplayable(line, noted.reason(), fs.nameRules());
    }
    // A folder named as a container: how to name its container instead, unless the
    // folder is "." or "..", which no container name leads to.
    std::string_view folder = argument;
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == fs.separator()))
        folder.remove_suffix(1);
    const std::size_t last = folder.find_last_of(fs.separator() == '/' ? "/" : "/\\");
    const std::string_view component = folder.substr(last == std::string_view::npos ? 0 : last + 1);
    if (equalsIgnoringCase(command, "a") && noted.reason() == folderNotContainer &&
        component.find_first_not_of('.') != std::string_view::npos) {
        line += "; to pack the folder ";
        appendDisplayable(line, folder, fs.nameRules());
        line += ", name its container: kel-x a ";
        appendDisplayable(line, folder, fs.nameRules());
        line += ".kel";
    }
    // In a Windows command prompt, "My Trees\zoneinfo\" arrives as My Trees\zoneinfo":
    // the backslash took the closing quote for a character of the name.
    if (fs.nameRules() == NameRules::windows && argument.ends_with('"'))
        line += "; the argument ends in a quote: leave out the backslash before the closing quote";
    line += '\n';
    return line;
}

constexpr std::string_view licence =
    "Copyright (c) 2026 the kel-x developers; released under the MIT License.\n";

struct Command {
    std::string_view letter;
    ResultCode (*run)(std::string_view argument, FileSystem& fs, Streams streams);
};

// Matched in order, each letter without regard to ASCII case.
constexpr Command commands[] = {
    {"x", [](std::string_view argument, FileSystem& fs, Streams streams) {
         return extractArchive(argument, fs, streams.console);
     }},
    {"a", [](std::string_view argument, FileSystem& fs, Streams streams) {
         return createArchive(argument, fs, streams.console);
     }},
    {"l", [](std::string_view argument, FileSystem& fs, Streams streams) {
         return listArchive(argument, fs, streams.console, streams.listing);
     }},
};

}  // namespace

int runCommandLine(int argc, const char* const* argv, FileSystem& fs, Streams streams)
{
    TextSink& console = streams.console;
    console.write(banner);
    // Asked for, the usage and the version are the answer: standard output, status 0.
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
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
        if (!equalsIgnoringCase(name, command.letter))
            continue;
        // Every file the command opened is closed by the time it returns, so the
        // closing line is the last word on all of them.
        NotingConsole noting(console);
        ResultCode result = command.run(argv[2], fs, {noting, streams.listing});
        if (result >= 0) {
            console.write("\ndone\n");
            return 0;
        }
        if (noting.noted())
            console.write(detailLine(noting, name, argv[2], fs));
        console.write("error: " + messageFor(result) + "\n");
        return result;
    }
    console.write("error: unknown command (");
    console.write(name);
    console.write(")\n");
    return -1;
}

}  // namespace kelx
