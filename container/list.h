// The "l" command: lists a container and checks it is whole, touching nothing on disk.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "container/progress.h"
#include "container/result.h"
#include "platform/filesystem.h"

namespace kelx {

// Writes one line per entry of the container that `argument` names to `listing`
// ("size<TAB>path" for a file, "-<TAB>path/" for a folder, paths relative to the top
// folder) and a summary to `console`. Fails where extraction would, and also with
// `corrupted` when the header's entry count or icon offsets disagree with the records.
// `buffer`, where given, serves as the transfer buffer (see CopyBuffer).
ResultCode listArchive(std::string_view argument, FileSystem& fs, TextSink& console, TextSink& listing,
                       std::span<std::uint8_t> buffer = {});

}  // namespace kelx
