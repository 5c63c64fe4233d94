#include "lib/naming.h"

#include <algorithm>

#include "container/progress.h"
#include "kelx/program.h"
#include "platform/codepage.h"

namespace kelx {

namespace {

// How the rules read an argument: the file system's separator, and under the Windows
// rules "/" and "\\" both, and drive letters. Whether they are the Windows rules is
// the file system's to say (FileSystem::nameRules), so that a stand-in judges as the
// platform it stands in for.
struct Reading {
    char separator;
    bool windows;
};

bool isSeparator(char c, const Reading& reading)
{
    return c == reading.separator || (reading.windows && (c == '/' || c == '\\'));
}

// The separator the code page's path helpers read an argument by: under the Windows
// rules "\\", which takes "/" too and reads the argument as the code page's
// characters, so that a trail byte 5C (the last byte of a typed "予") never separates.
char scannedBy(const Reading& reading) { return reading.windows ? '\\' : reading.separator; }

// The argument as the naming rules read it: a trailing separator, as shell completion
// adds one to a folder name, and a leading "./", which names the current folder
// anyway, are dropped. A lone separator stays: it names the root, not nothing.
std::string_view trimmedArgument(std::string_view argument, const Reading& reading)
{
    argument = withoutTrailingSeparators(argument, scannedBy(reading));
    while (argument.size() > 2 && argument[0] == '.' && isSeparator(argument[1], reading)) {
        argument.remove_prefix(2);
        while (argument.size() > 1 && isSeparator(argument.front(), reading))
            argument.remove_prefix(1);
    }
    return argument;
}

// A drive letter and ":", under the Windows rules.
bool startsWithDrive(std::string_view argument, const Reading& reading)
{
    if (!reading.windows || argument.size() < 2)
        return false;
    const char drive = static_cast<char>(argument[0] | 0x20);
    return drive >= 'a' && drive <= 'z' && argument[1] == ':';
}

// An argument that names its place itself, taken as it is: "/..." on POSIX; on
// Windows anything from a separator (the root of the current drive, or a share) or a
// drive letter and ":" (absolute, or relative to that drive's own folder).
bool isAbsolute(std::string_view argument, const Reading& reading)
{
    if (argument.empty())
        return false;
    if (!reading.windows)
        return argument.front() == reading.separator;
    return isSeparator(argument.front(), reading) || startsWithDrive(argument, reading);
}

// Where the last path component starts: the dot rules look at it alone, so that a dot
// in a folder above ("../game", "backup.old/game") names no container and cuts no
// folder.
std::size_t lastComponentStart(std::string_view path, const Reading& reading)
{
    return kelx::lastComponentStart(path, scannedBy(reading));
}

// The folder a trimmed argument names (see folderPathFor).
std::string folderPath(std::string_view argument, const Reading& reading)
{
    const bool relative = !isAbsolute(argument, reading);
    std::string path(relative ? 2 : 0, '.');
    if (relative)
        path[1] = reading.separator;
    path += argument;
    const std::size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot >= lastComponentStart(path, reading))
        path.resize(dot);
    return path;
}

// The arguments that name nothing to work on are told apart here, at the entry
// points, over what the scanning above makes of them.

constexpr std::string_view emptyArgument = "an empty name names no folder or container";
constexpr std::string_view noFolderName = "no folder name before its last dot";

Outcome refused(std::string_view named, std::string_view why, FailureKind kind = FailureKind::other)
{
    Outcome outcome;
    outcome.code = readFailed;
    outcome.path = named;
    outcome.systemMessage = why;
    outcome.kind = kind;
    return outcome;
}

// A root alone, which no container's name could name: separators only, and under the
// Windows rules a drive letter and ":" before them ("C:\\", or "C:", that drive's
// current folder). Trimming would make "C:" of "C:\\", so this reads the argument as
// given.
bool isRoot(std::string_view argument, const Reading& reading)
{
    if (startsWithDrive(argument, reading))
        argument.remove_prefix(2);
    else if (argument.empty())
        return false;
    return std::all_of(argument.begin(), argument.end(), [&](char c) { return isSeparator(c, reading); });
}

// A path's last component, after any drive letter and ":".
std::string_view lastComponent(std::string_view path, const Reading& reading)
{
    std::size_t start = lastComponentStart(path, reading);
    if (start == 0 && startsWithDrive(path, reading))
        start = 2;
    return path.substr(start);
}

bool isDots(std::string_view component) { return component == "." || component == ".."; }

}  // namespace

Outcome namesContainer(std::string_view argument, char separator, NameRules rules)
{
    const Reading reading{separator, rules == NameRules::windows};
    if (argument.empty())
        return refused({}, emptyArgument);
    if (isRoot(argument, reading))
        return refused(argument, folderNotContainer, FailureKind::folderNotContainer);
    const std::string_view trimmed = trimmedArgument(argument, reading);
    if (isDots(lastComponent(trimmed, reading)))
        return refused(trimmed, folderNotContainer, FailureKind::folderNotContainer);
    return {};
}

Outcome namesFolder(std::string_view argument, char separator, NameRules rules)
{
    if (Outcome named = namesContainer(argument, separator, rules); !named)
        return named;
    const Reading reading{separator, rules == NameRules::windows};
    const std::string_view trimmed = trimmedArgument(argument, reading);
    // Read as an argument itself is read: "save/.kel" names the folder "./save/", and
    // ".kel" the current folder, "..." the one above, "/.kel" the root.
    const std::string folder = folderPath(trimmed, reading);
    const std::string_view last = lastComponent(trimmedArgument(folder, reading), reading);
    if (last.empty() || isDots(last))
        return refused(trimmed, noFolderName);
    return {};
}

std::string archiveFileName(std::string_view argument, char separator, NameRules rules)
{
    if (!namesContainer(argument, separator, rules))
        return {};
    const Reading reading{separator, rules == NameRules::windows};
    argument = trimmedArgument(argument, reading);
    std::string name(argument);
    if (argument.find('.', lastComponentStart(argument, reading)) == std::string_view::npos)
        name += ".kel";
    return name;
}

std::string folderPathFor(std::string_view argument, char separator, NameRules rules)
{
    if (!namesFolder(argument, separator, rules))
        return {};
    const Reading reading{separator, rules == NameRules::windows};
    return folderPath(trimmedArgument(argument, reading), reading);
}

Outcome library::namedBy(std::string_view argument, const FileSystem& fs, std::string& container,
                         std::string* folder)
{
    const char separator = fs.separator();
    const NameRules rules = fs.nameRules();
    Outcome named = folder ? namesFolder(argument, separator, rules) : namesContainer(argument, separator, rules);
    if (!named)
        return named;
    container = archiveFileName(argument, separator, rules);
    if (folder)
        *folder = folderPathFor(argument, separator, rules);
    return named;
}

}  // namespace kelx
