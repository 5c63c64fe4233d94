// The "x" command: re-creates the folder tree a container holds.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "container/progress.h"
#include "container/result.h"
#include "platform/filesystem.h"

namespace kelx {

// Unpacks the container that `argument` names into the folder it names, announcing
// each folder and file on `console`. Nothing created before a failure is undone.
// `buffer`, where given, serves as the transfer buffer (see CopyBuffer).
ResultCode extractArchive(std::string_view argument, FileSystem& fs, TextSink& console,
                          std::span<std::uint8_t> buffer = {});

}  // namespace kelx
