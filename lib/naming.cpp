#include "lib/naming.h"

#include "platform/codepage.h"

namespace kelx {

namespace {

// Windows takes "/" as a separator as well as its own "\\".
bool isSeparator(char c, char separator) { return c == separator || (separator == '\\' && c == '/'); }

// The argument as the naming rules read it: a trailing separator, as shell completion
// adds one to a folder name, and a leading "./", which names the current folder
// anyway, are dropped. Under a "\\" separator the argument is read as the code page's
// characters: a typed "予" (97 5C) keeps its last byte.
std::string_view trimmedArgument(std::string_view argument, char separator)
{
    argument = withoutTrailingSeparators(argument, separator);
    while (argument.size() > 2 && argument[0] == '.' && isSeparator(argument[1], separator)) {
        argument.remove_prefix(2);
        while (argument.size() > 1 && isSeparator(argument.front(), separator))
            argument.remove_prefix(1);
    }
    return argument;
}

// An argument that names its place itself, taken as it is: "/..." on POSIX; on
// Windows anything from a separator (the root of the current drive, or a share) or a
// drive letter and ":" (absolute, or relative to that drive's own folder).
bool isAbsolute(std::string_view argument, char separator)
{
    if (argument.empty())
        return false;
    if (separator != '\\')
        return argument.front() == separator;
    if (isSeparator(argument.front(), separator))
        return true;
    const char drive = static_cast<char>(argument[0] | 0x20);
    return argument.size() >= 2 && drive >= 'a' && drive <= 'z' && argument[1] == ':';
}

// The dot rules look at the last component alone (lastComponentStart), so that a dot
// in a folder above ("../game", "backup.old/game") names no container and cuts no
// folder. No byte of a double-byte character is a dot.

}  // namespace

std::string archiveFileName(std::string_view argument, char separator)
{
    argument = trimmedArgument(argument, separator);
    std::string name(argument);
    if (argument.find('.', lastComponentStart(argument, separator)) == std::string_view::npos)
        name += ".kel";
    return name;
}

std::string folderPathFor(std::string_view argument, char separator)
{
    argument = trimmedArgument(argument, separator);
    const bool relative = !isAbsolute(argument, separator);
    std::string path(relative ? 2 : 0, '.');
    if (relative)
        path[1] = separator;
    path += argument;
    const std::size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot >= lastComponentStart(path, separator))
        path.resize(dot);
    return path;
}

}  // namespace kelx
