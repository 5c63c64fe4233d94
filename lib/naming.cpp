#include "lib/naming.h"

#include "kelx/program.h"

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

// The argument as the naming rules read it: a trailing separator, as shell completion
// adds one to a folder name, and a leading "./", which names the current folder
// anyway, are dropped.
std::string_view trimmedArgument(std::string_view argument, const Reading& reading)
{
    // A lone separator stays: it names the root, not nothing.
    while (argument.size() > 1 && isSeparator(argument.back(), reading))
        argument.remove_suffix(1);
    while (argument.size() > 2 && argument[0] == '.' && isSeparator(argument[1], reading)) {
        argument.remove_prefix(2);
        while (argument.size() > 1 && isSeparator(argument.front(), reading))
            argument.remove_prefix(1);
    }
    return argument;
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
    if (isSeparator(argument.front(), reading))
        return true;
    const char drive = static_cast<char>(argument[0] | 0x20);
    return argument.size() >= 2 && drive >= 'a' && drive <= 'z' && argument[1] == ':';
}

// Where the last path component starts: the dot rules look at it alone, so that a dot
// in a folder above ("../game", "backup.old/game") names no container and cuts no
// folder.
std::size_t lastComponentStart(std::string_view path, const Reading& reading)
{
    std::size_t start = path.size();
    while (start > 0 && !isSeparator(path[start - 1], reading))
        --start;
    return start;
}

}  // namespace

std::string archiveFileName(std::string_view argument, char separator, NameRules rules)
{
    const Reading reading{separator, rules == NameRules::windows};
    argument = trimmedArgument(argument, reading);
    std::string name(argument);
    if (argument.find('.', lastComponentStart(argument, reading)) == std::string_view::npos)
        name += ".kel";
    return name;
}

std::string folderPathFor(std::string_view argument, char separator, NameRules rules)
{
    const Reading reading{separator, rules == NameRules::windows};
    argument = trimmedArgument(argument, reading);
    const bool relative = !isAbsolute(argument, reading);
    std::string path(relative ? 2 : 0, '.');
    if (relative)
        path[1] = separator;
    path += argument;
    const std::size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot >= lastComponentStart(path, reading))
        path.resize(dot);
    return path;
}

Outcome library::namedBy(std::string_view argument, const FileSystem& fs, std::string& container,
                         std::string* folder)
{
    container = archiveFileName(argument, fs.separator(), fs.nameRules());
    if (folder)
        *folder = folderPathFor(argument, fs.separator(), fs.nameRules());
    return {};
}

}  // namespace kelx
