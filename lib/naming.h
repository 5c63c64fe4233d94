// How a command argument names a container and a folder: one rule for the program,
// the C interface, Python and the fuzzers.
#pragma once

#include <string>
#include <string_view>

#include "platform/filesystem.h"

namespace kelx {

// The container file a command argument names: the argument itself when its last
// component (the text after the last separator) holds a ".", else the argument and
// ".kel". Trailing separators, and a leading "." and separator (repeated or not), are
// dropped first. `separator` is the one the file system joins components with; under
// the Windows rules "/" and "\\" both separate.
std::string archiveFileName(std::string_view argument, char separator, NameRules rules);

// The folder a command argument names: "." and the separator, then the argument, cut
// at the last "." of its last component. An absolute argument ("/..."; under the
// Windows rules also "C:\...", "C:...", "\\...") is taken as it is, with no "." and
// separator before it. Trimmed as for archiveFileName.
std::string folderPathFor(std::string_view argument, char separator, NameRules rules);

}  // namespace kelx
