// How a command argument names a container and a folder: one rule for the program,
// the C interface, Python and the fuzzers. Under the Windows rules an argument is read
// as the ANSI code page's characters (findSeparator), so no trail byte separates.
#pragma once

#include <string>
#include <string_view>

#include "kelx/kelx.h"
#include "platform/filesystem.h"

namespace kelx {

// The container file a command argument names: the argument itself when its last
// component (the text after the last separator) holds a ".", else the argument and
// ".kel". Trailing separators, and a leading "." and separator (repeated or not), are
// dropped first. `separator` is the one the file system joins components with; under
// the Windows rules "/" and "\\" both separate. Empty where the argument names no
// container (see namesContainer).
std::string archiveFileName(std::string_view argument, char separator, NameRules rules);

// The folder a command argument names: "." and the separator, then the argument, cut
// at the last "." of its last component. An absolute argument ("/..."; under the
// Windows rules also "C:\...", "C:...", "\\...") is taken as it is, with no "." and
// separator before it. Trimmed as for archiveFileName. Empty where the argument names
// no folder (see namesFolder).
std::string folderPathFor(std::string_view argument, char separator, NameRules rules);

// Whether a command argument names a container: where it does not, a failure
// (readFailed) with the argument as the rules read it and why, before anything is read
// or made. An empty argument names nothing. One that names a folder by its form alone
// fails as a folder found at a container's name does (kind folderNotContainer, "a
// folder, not a container"): "." or ".." as its last component, or a root alone ("/";
// under the Windows rules also "\\", "C:\\" and "C:").
Outcome namesContainer(std::string_view argument, char separator, NameRules rules);

// Whether it names a folder to pack, or to unpack into: where it names a container,
// and the folder, its trailing separators dropped, ends in a name: not in "." or ".."
// and not at a root, as it would for ".kel" (the current folder), "..." (the one
// above) or "/.kel".
Outcome namesFolder(std::string_view argument, char separator, NameRules rules);

}  // namespace kelx
