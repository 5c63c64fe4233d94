// The "a" command: packs a folder tree into one container.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "container/format.h"
#include "container/progress.h"
#include "kelx/result.h"
#include "platform/filesystem.h"

namespace kelx {

// Packs the folder that `argument` names into the container it names, announcing each
// folder and file on `console`. The header's final figures are written only when the
// whole tree was packed; a failed container keeps its zero header.
// Records in `header` that the contents of a file stored as `name` begin at `offset`,
// when it is an icon.sys or the icon file `iconName` (the name the top icon.sys holds
// at byte 260); any case, the last one wins. tooLarge when the offset is past 32 bits.
ResultCode noteIconOffsets(std::string_view name, std::string_view iconName, std::uint64_t offset,
                           ArchiveHeader& header);

// Packs the folder `folder` into the container `container`, announcing each folder
// and file on `progress`. The container takes its name only once it is whole.
//
// With `threads` above 1, that many workers read small files ahead of the writer, at
// most 256 of them and 32 MiB (the file system must then allow calls from several
// threads); the container, the console text and the failures are those of one thread.
ResultCode packTree(std::string_view folder, std::string_view container, FileSystem& fs, Progress& progress,
                    std::span<std::uint8_t> buffer = {}, unsigned threads = 1);

// A pack replaces only a kel container (a file that begins with its magic) or an
// empty file: anything else at the container's name (a document the argument named
// by mistake: "kel-x a report.pdf" beside a folder "report") is the user's, and the
// pack fails with writeFailed before anything is written, leaving it as it is.
ResultCode refuseToReplace(FileSystem& fs, const std::string& path, Progress& progress);

// `buffer`, where given, serves as the transfer buffer (see CopyBuffer).
ResultCode createArchive(std::string_view argument, FileSystem& fs, TextSink& console,
                         std::span<std::uint8_t> buffer = {}, unsigned threads = 1);

}  // namespace kelx
