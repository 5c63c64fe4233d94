// How a command argument names a container and a folder: one rule for the program,
// the C interface, Python and the fuzzers. Under a "\\" separator an argument is read
// as the ANSI code page's characters (findSeparator), so no trail byte separates.
#pragma once

#include <string>
#include <string_view>

namespace kelx {

// The container file a command argument names: the argument itself when its last
// component (the text after the last separator) holds a ".", else the argument and
// ".kel". Trailing separators, and a leading "." and separator (repeated or not), are
// dropped first. Under a "\\" separator, "/" separates too.
std::string archiveFileName(std::string_view argument, char separator);

// The folder a command argument names: "." and the separator, then the argument, cut
// at the last "." of its last component. An absolute argument ("/..." on POSIX;
// "C:\...", "C:...", "\\..." on Windows) is taken as it is, with no "." and separator
// before it. Trimmed as for archiveFileName.
std::string folderPathFor(std::string_view argument, char separator);

}  // namespace kelx
