// The "x" command: re-creates the folder tree a container holds.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "container/progress.h"
#include "container/selection.h"
#include "container/walk.h"
#include "kelx/result.h"
#include "platform/filesystem.h"

namespace kelx {

// Unpacks `source` into the folder `folder`, announcing each folder and file made on
// `progress`; with a filter, only what it wants. Nothing made before a failure is
// undone. `buffer`, where given, serves as the transfer buffer (see CopyBuffer).
// With `threads` above 1, files are written by that many workers behind the walk
// (the file system must then allow calls from several threads); the console text is
// the same, but for files after a failing one that were already under way, which are
// left whole.
ResultCode unpackContainer(const ContainerSource& source, std::string_view folder, FileSystem& fs,
                           Progress& progress, EntryFilter* filter = nullptr, std::span<std::uint8_t> buffer = {},
                           unsigned threads = 1);

}  // namespace kelx
