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

// Why a listed entry that is neither a regular file nor a folder cannot be packed,
// where the platform cannot tell which it is ("a FIFO", "a socket").
inline constexpr std::string_view notPackable =
    "not a regular file or a folder (a FIFO, a socket, a device, or a link that leads nowhere)";

// A file the packing walk has listed, as only the walk itself can open it (within
// its folder's handle, or as a worker read it ahead).
struct ListedFile;

// Where the packing walk hands what it finds, in container order: the container
// itself for "a", or the library writer's entries for a tree it is given. A refusal
// is noted on the walk's Progress against `path`, as the walk notes its own.
class PackTarget {
public:
    // Whether the listed file `id` is the container being written or the one it
    // replaces: it is left out.
    virtual bool isContainer(const FileIdentity& id) const = 0;
    // A subfolder stored as `name`, whose entries follow up to its end().
    virtual ResultCode folder(std::string_view name, const std::string& path) = 0;
    // A file stored as `name`, listed at `path` as a regular file or as one whose
    // kind the listing could not tell. The target tells it on the walk's Progress,
    // with its size where it measures it, before it works on it or fails on it.
    virtual ResultCode file(std::string_view name, const std::string& path, ListedFile& listed) = 0;
    // The end of the listing being handed on, the top one last.
    virtual ResultCode end() = 0;

protected:
    ~PackTarget() = default;
};

// The packing walk of the folder `folder` into `into`, on one thread: depth first,
// each folder's entries in the order the platform lists them, each named by
// StoredNames (container/names.h); the container left out, a link back into a folder
// being walked refused, each folder told on `progress` before it is handed on (a file
// is the target's to tell, once measured). `folder` serves as the walk's path text,
// each level appending its entries' names.
//
// An entry the container cannot hold (a name StoredNames refuses, a FIFO, a socket, a
// device, a link that leads nowhere or back into the walk) is refused on `progress`;
// the walk then only lists the rest of the tree, handing on and reading nothing more,
// refuses each further such entry there too (Progress::refuse), and ends with the
// first one's code. So one run names every entry the user has to mend.
ResultCode walkTree(std::string& folder, FileSystem& fs, PackTarget& into, Progress& progress);

// Packs the folder `folder` into the container `container`, announcing each folder
// and file on `progress`, through walkTree's walk. The container takes its name only
// once it is whole.
//
// With `threads` above 1, that many workers read small files ahead of the writer, at
// most 256 of them and 32 MiB (the file system must then allow calls from several
// threads); the container, the console text and the failures are those of one thread.
// `buffer`, where given, serves as the transfer buffer (see CopyBuffer).
ResultCode packTree(std::string_view folder, std::string_view container, FileSystem& fs, Progress& progress,
                    std::span<std::uint8_t> buffer = {}, unsigned threads = 1);


}  // namespace kelx
