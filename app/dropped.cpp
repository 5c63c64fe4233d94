#include "app/dropped.h"

#include "platform/codepage.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace kelx {
namespace {

bool endsInKel(std::string_view name)
{
    constexpr std::string_view kel = ".kel";
    return name.size() > kel.size() &&
           std::equal(kel.begin(), kel.end(), name.end() - static_cast<std::ptrdiff_t>(kel.size()),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

bool isFolder(FileSystem& fs, const std::string& path)
{
    Handle folder = noHandle;
    if (fs.openFolder(path.c_str(), folder) != EnterStatus::entered)
        return false;
    fs.closeFolder(folder);
    return true;
}

bool isFile(FileSystem& fs, const std::string& path)
{
    const Handle file = fs.openRead(path.c_str(), OpenMode::guard);
    if (file == noHandle)
        return false;
    FileInfo info;
    const bool regular = fs.describe(file, info) && info.kind == EntryKind::file;
    (void)fs.close(file);
    return regular;
}

}  // namespace

DroppedRun droppedRun(unsigned consoleProcesses, std::string_view argument, bool exact, FileSystem& fs)
{
    if (consoleProcesses != 1)
        return {};
    // The item itself, with no separator after it, and its own name, read as the
    // platform's paths are read (a trail byte 5C is no separator).
    const char separator = fs.separator();
    const std::string_view item = withoutTrailingSeparators(argument, separator);
    const std::string_view name = item.substr(lastComponentStart(item, separator));
    if (name.empty())
        return {};
    if (!exact)
        return {endsInKel(name) ? "x" : "a", std::string(argument)};
    if (isFolder(fs, std::string(item))) {
        // A name with a dot names its container only with ".kel" added; "." and ".."
        // name their folder as they are.
        const bool dotted =
            name.find('.') != std::string_view::npos && name.find_first_not_of('.') != std::string_view::npos;
        return {"a", dotted ? std::string(item) + ".kel" : std::string(argument)};
    }
    if (endsInKel(name) && isFile(fs, std::string(item)))
        return {"x", std::string(argument)};
    return {};
}

}  // namespace kelx
