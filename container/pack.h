// The "a" command: packs a folder tree into one container.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "container/format.h"
#include "container/names.h"
#include "container/progress.h"
#include "kelx/result.h"
#include "platform/filesystem.h"

namespace kelx {

// How a packer stores the entries of one listing: each under its own name, or its
// 8.3 short name where its own does not fit; refused where neither fits, where the
// extractor here would refuse it, or, under the Windows rules, where Windows takes it
// as an earlier name of the listing (assignListingKey): a case-sensitive folder can
// hold Save.dat and save.dat, or É.txt and é.txt, which no container that extracts
// on Windows may.
class StoredNames {
public:
    explicit StoredNames(NameRules rules) : rules_(rules) {}

    // The name `entry` is stored under; empty where it is refused, `problem` then
    // saying why. The view lives as long as the entry's. Where it is not the entry's
    // own name, `renamed` says why ("longer than 48 bytes"), else it is left empty.
    std::string_view decide(const ListedEntry& entry, std::string& problem, std::string_view& renamed);

private:
    NameRules rules_;
    // The reading walk's set, for its keyed hash: the names here are as much anyone's
    // as a container's are.
    ListingNames folded_{NameRules::windows};
};

// Why a listed entry that is neither a regular file nor a folder cannot be packed.
inline constexpr std::string_view notPackable =
    "not a regular file or a folder (a FIFO, a socket, a device, or a link that leads nowhere)";

// Packs the folder `folder` into the container `container`, announcing each folder
// and file on `progress`. The container takes its name only once it is whole.
//
// With `threads` above 1, that many workers read small files ahead of the writer, at
// most 256 of them and 32 MiB (the file system must then allow calls from several
// threads); the container, the console text and the failures are those of one thread.
// `buffer`, where given, serves as the transfer buffer (see CopyBuffer).
ResultCode packTree(std::string_view folder, std::string_view container, FileSystem& fs, Progress& progress,
                    std::span<std::uint8_t> buffer = {}, unsigned threads = 1);


}  // namespace kelx
