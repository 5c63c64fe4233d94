// A folder or a container dropped on kel-x.exe: Windows starts the program on a
// console window of its own with the item's path as its one argument, as it does for
// a shortcut that names one. The user plainly asks for it to be packed or unpacked.
#pragma once

#include <string>
#include <string_view>

#include "platform/filesystem.h"

namespace kelx {

// The command a run with one argument stands for: `command` ("a" or "x") run on
// `argument`, or no command at all (empty), where the usage is the answer as before.
struct DroppedRun {
    std::string_view command;
    std::string argument;
};

// What a run with the one argument `argument` does, where `consoleProcesses`
// processes share its console (see consoleProcesses): with a console of its own (1), a
// folder is packed into the container beside it ("a", a name with a dot given its
// ".kel", so that v1.2 packs into v1.2.kel) and a ".kel" file, in any case, is
// unpacked into the folder beside it ("x"). Anywhere else (a command prompt, a batch
// file, a script, no console at all) nothing is asked of `fs`, and the run gives the
// usage as it always has, so that no script changes.
//
// An argument that was not `exact` (on Windows, a name outside the ANSI code page,
// see Arguments) names no file, so nothing is looked up: a ".kel" name is taken for
// a container and anything else for a folder, and the command then refuses it,
// saying why.
DroppedRun droppedRun(unsigned consoleProcesses, std::string_view argument, bool exact, FileSystem& fs);

// The line that follows the usage where a console window opened for a run with no
// argument at all (a double-click): what to do instead.
inline constexpr std::string_view dropHint = "Drop a folder or a container on kel-x.exe, or open kel-x.html.\n";

}  // namespace kelx
