// The "x" command: re-creates the folder tree a container holds.
#pragma once

#include <string_view>

#include "container/progress.h"
#include "container/result.h"
#include "platform/filesystem.h"

namespace kelx {

// Unpacks the container that `argument` names into the folder it names, announcing
// each folder and file on `console`. Nothing created before a failure is undone.
ResultCode extractArchive(std::string_view argument, FileSystem& fs, TextSink& console);

}  // namespace kelx
