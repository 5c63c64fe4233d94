// libkelx: read, extract and write kel containers from a program of your own.
//
// A container is one file holding a folder tree: names, contents and the folder
// structure, plus two offsets in its header (where the data of an icon.sys file, and
// of the icon file it names, begin). This library is what the kel-x program is built
// on, with every rule the program keeps:
//
//   - extraction never writes outside the folder it is given, never through a link
//     below it, and only into regular files; names that could not be made safely, and
//     names that repeat within a folder, fail the container as corrupted;
//   - a container being written takes its name only once it is whole, so a failure
//     leaves what stood there before;
//   - memory stays bounded whatever a container holds.
//
// Paths are taken as given: nothing here derives a container's name from a folder's
// or the other way round. No function throws; each returns an Outcome, whose code is
// one of those in kelx/result.h (memory exhaustion is `outOfMemory`). A progress
// callback, where given, is called on the calling thread; an exception it throws is
// the one thing that can leave a call, and leaves it at once.
//
// Threads: the library keeps no state of its own between calls, so separate readers
// and writers may be used on separate threads at once. One ArchiveReader may be read
// (read, verify, extract) from several threads at once; opening it, or moving it,
// wants it to itself. One ArchiveWriter is used from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelx/result.h"

// What the shared library exports; everything else in it stays inside.
#if defined(_WIN32)
#  define KELX_API
#else
#  define KELX_API __attribute__((visibility("default")))
#endif

namespace kelx {

// The library's version, as "1.1.0".
KELX_API const char* libraryVersion();

// The text the program prints after "error: " for `code` ("couldnt read file", ...).
KELX_API std::string messageFor(ResultCode code);

// What an operation came to.
struct Outcome {
    ResultCode code = ok;
    std::string path;           // the container, file or folder a failure struck
    std::string systemMessage;  // the platform's own words for it, where it gave any

    bool succeeded() const { return code >= 0; }
    explicit operator bool() const { return succeeded(); }
};

// One entry of a container, in container order.
struct ArchiveEntry {
    std::string path;              // below the top folder, "/" between components
    bool folder = false;
    std::uint32_t size = 0;        // a file's content bytes; 0 for a folder
    std::uint64_t dataOffset = 0;  // where a file's contents (a folder's listing) begin
};

// Told of the work as it goes: each folder and file as it is reached, by its path as
// the file system takes it, and the bytes of a file's contents once per transfer
// buffer.
struct ProgressEvent {
    enum class Kind { folder, file, transfer };
    Kind kind = Kind::folder;
    std::string_view path;  // folder and file; empty for transfer
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
using ProgressCallback = std::function<void(const ProgressEvent&)>;

// Chooses entries to extract by their path below the top ("/"-separated). A folder
// left out is still made when something chosen lies inside it.
using EntrySelector = std::function<bool(std::string_view path, bool folder)>;

// A container opened for reading, from a file or from bytes in memory.
class KELX_API ArchiveReader {
public:
    ArchiveReader();
    ~ArchiveReader();
    ArchiveReader(ArchiveReader&&) noexcept;
    ArchiveReader& operator=(ArchiveReader&&) noexcept;

    // Opens the container at `path` and reads its listing. Fails where extraction
    // would: readFailed, unknownFormat, corrupted.
    Outcome open(const std::string& path);
    // The same for a container held in memory; the reader keeps the bytes.
    Outcome open(std::vector<std::uint8_t> bytes);

    // Every entry, in container order; empty until open succeeds.
    const std::vector<ArchiveEntry>& entries() const;
    // The entry at `path`, or null.
    const ArchiveEntry* find(std::string_view path) const;

    // The contents of a file entry.
    Outcome read(const ArchiveEntry& entry, std::vector<std::uint8_t>& contents) const;

    // What "kel-x l" checks: the listing reads whole, and the header's entry count
    // and icon offsets agree with the records (corrupted otherwise).
    Outcome verify() const;

    // Extracts every entry, or those `select` chooses, into `folder` (made if needed;
    // it may be a link). Files of the same names there are overwritten.
    Outcome extractAll(const std::string& folder, const ProgressCallback& progress = {}) const;
    Outcome extract(const std::string& folder, const EntrySelector& select,
                    const ProgressCallback& progress = {}) const;

    struct State;  // what an open reader holds

private:
    std::unique_ptr<State> state_;
};

// Packs the folder `folder` into the container `container` as "kel-x a" does: each
// folder's entries in the byte order of their names (where the platform keeps no
// order of its own), links followed, the icon offsets noted, names the container
// cannot hold refused.
KELX_API Outcome createContainer(const std::string& folder, const std::string& container,
                                 const ProgressCallback& progress = {});

// A container made from entries added one by one. Nothing is written until finish(),
// which writes them depth first, each folder's entries in the order they were added,
// with the icon offsets computed as packing computes them (the icon name from the
// top-level "icon.sys"). A writer dropped unfinished writes nothing.
class KELX_API ArchiveWriter {
public:
    ArchiveWriter();
    ~ArchiveWriter();
    ArchiveWriter(ArchiveWriter&&) noexcept;
    ArchiveWriter& operator=(ArchiveWriter&&) noexcept;

    // Where the container goes when finished.
    Outcome open(const std::string& container);

    // Adds a folder at `path` ("a/b"); folders on the way are added as needed. badName
    // for a component that is empty, ".", "..", longer than 48 bytes or holds a
    // backslash, or that a file already holds.
    Outcome addFolder(std::string_view path);
    // Adds a file with these contents; badName as for addFolder, and where the name
    // is already taken.
    Outcome addFile(std::string_view path, std::span<const std::uint8_t> contents);
    // Adds a file whose contents are read from `source` when the container is written.
    Outcome addFileFrom(std::string_view path, const std::string& source);

    // Writes the container and gives it its name.
    Outcome finish(const ProgressCallback& progress = {});

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kelx
