// The "a" command: packs a folder tree into one container.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "container/progress.h"
#include "container/result.h"
#include "platform/filesystem.h"

namespace kelx {

// Packs the folder that `argument` names into the container it names, announcing each
// folder and file on `console`. The header's final figures are written only when the
// whole tree was packed; a failed container keeps its zero header.
// `buffer`, where given, serves as the transfer buffer (see CopyBuffer).
ResultCode createArchive(std::string_view argument, FileSystem& fs, TextSink& console,
                         std::span<std::uint8_t> buffer = {});

}  // namespace kelx
