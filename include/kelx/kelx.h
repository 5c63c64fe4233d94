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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelx/result.h"
#include "kelx/version.h"

// What the shared library exports; everything else in it stays inside.
#if defined(_WIN32)
#  define KELX_API
#else
#  define KELX_API __attribute__((visibility("default")))
#endif

namespace kelx {

// The library's version, as "1.2.0".
KELX_API const char* libraryVersion();

// The text the program prints after "error: " for `code` ("couldnt read file", ...).
KELX_API std::string messageFor(ResultCode code);

// What an operation came to. Ignoring one is a warning: a failure would go unseen.
struct [[nodiscard]] Outcome {
    ResultCode code = ok;
    std::string path;           // the container, file or folder a failure struck
    std::string systemMessage;  // the platform's own words for it, where it gave any
    int systemCode = 0;         // the platform's number for it (errno, GetLastError), or 0

    bool succeeded() const { return code >= 0; }
    explicit operator bool() const { return succeeded(); }
};

// One entry of a container, in container order.
struct ArchiveEntry {
    std::string path;              // below the top folder, "/" between components
    bool folder = false;
    std::uint32_t size = 0;        // a file's content bytes; 0 for a folder
    std::uint64_t dataOffset = 0;  // where a file's contents, or a folder's listing, begin
};

// Told of the work as it goes: each folder and file as it is reached, and the bytes
// of a file's contents once per transfer buffer. `entry` is the entry's path below
// the top ("/"-separated, as an EntrySelector sees it; empty for the top folder), and
// `path` its path as the file system takes it.
struct ProgressEvent {
    // renamed: packing stores the next entry under another name than its own, which
    // the container could not keep (on Windows, its 8.3 short name); told before that
    // entry's folder or file event.
    enum class Kind { folder, file, transfer, renamed };
    Kind kind = Kind::folder;
    std::string_view path;   // folder, file and renamed (the name on disk); empty for transfer
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string_view entry;  // folder and file; renamed: the name stored; empty for transfer
    // transfer, while a container is read: how far through it, of its size (0
    // where the size is not known, as for a pipe)
    std::uint64_t containerDone = 0;
    std::uint64_t containerTotal = 0;
    std::string_view reason;  // renamed: why ("longer than 48 bytes")
};
using ProgressCallback = std::function<void(const ProgressEvent&)>;

// Chooses entries to extract by their path below the top ("/"-separated). A folder
// left out is still made when something chosen lies inside it.
using EntrySelector = std::function<bool(std::string_view path, bool folder)>;

class ArchiveReader;
namespace library {
struct Access;  // the library's own way in, for its tests
}

// One file entry's contents, read a part at a time from its reader, which must stay
// open meanwhile. Streams of one reader may be read on several threads at once.
class KELX_API EntryStream {
public:
    // Reads up to `into.size()` bytes from the current position; `count` is 0 at the
    // end of the contents.
    Outcome read(std::span<std::uint8_t> into, std::size_t& count);
    // Moves the position; past the end, reads give nothing.
    void seek(std::uint64_t position) { position_ = position; }
    std::uint64_t position() const { return position_; }
    std::uint64_t size() const { return size_; }

private:
    friend class ArchiveReader;
    const ArchiveReader* reader_ = nullptr;
    std::uint64_t offset_ = 0;  // where the contents begin in the container
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
};

// A container opened for reading: from a file, which it keeps open until it is
// dropped (so a container replaced meanwhile does not change what it reads), or from
// bytes in memory.
class KELX_API ArchiveReader {
public:
    ArchiveReader();
    ~ArchiveReader();
    ArchiveReader(ArchiveReader&&) noexcept;
    ArchiveReader& operator=(ArchiveReader&&) noexcept;

    // Opens the container at `path` and reads its listing, seeking over contents.
    // Fails where extraction would: readFailed, unknownFormat, corrupted.
    Outcome open(const std::string& path);
    // The same for a container held in memory; the reader keeps the bytes.
    Outcome open(std::vector<std::uint8_t> bytes);
    // The same for bytes that the caller keeps alive, unchanged, while the reader is
    // open: nothing is copied.
    Outcome openView(std::span<const std::uint8_t> bytes);
    // The same for a file the caller has open (a descriptor on POSIX, a HANDLE on
    // Windows). The reader opens its own copy of it; the caller keeps and closes
    // theirs. `name` is what failures name.
    Outcome openHandle(std::intptr_t handle, const std::string& name = {});

    // The reader keeps each entry as its name and the folder that holds it, so its
    // memory grows with the entry count, not with how deep the paths go. These build
    // an entry's path when it is asked for:
    //
    // How many entries the container holds (0 until open succeeds), and the one at
    // `index`, from 0, in container order.
    std::size_t entryCount() const;
    ArchiveEntry entry(std::size_t index) const;
    // Every entry, in container order, with every path held at once: made the first
    // time it is asked for, and kept (empty until open succeeds, or where memory ran
    // out). For a container of many deep entries, entryCount() and entry() keep less.
    const std::vector<ArchiveEntry>& entries() const;
    // The entry at `path`, or null; it lasts as long as the reader stays open.
    const ArchiveEntry* find(std::string_view path) const;
    // The index of the entry at `path`, for entry(), or none.
    std::optional<std::size_t> indexOf(std::string_view path) const;

    // The contents of a file entry.
    Outcome read(const ArchiveEntry& entry, std::vector<std::uint8_t>& contents) const;
    // A stream over the contents of a file entry.
    Outcome openEntry(const ArchiveEntry& entry, EntryStream& stream) const;

    // What "kel-x l" checks: the listing reads whole, and the header's entry count
    // and icon offsets agree with the records (corrupted otherwise).
    Outcome verify() const;

    // Extracts every entry, or those `select` chooses, into `folder`, which is made
    // with any missing folders above it (it may be a link). Files of the same names
    // there are replaced.
    // `threads` as for extractContainer; a selection is made on one thread.
    Outcome extractAll(const std::string& folder, const ProgressCallback& progress = {}, unsigned threads = 0) const;
    Outcome extract(const std::string& folder, const EntrySelector& select, const ProgressCallback& progress = {},
                    unsigned threads = 0) const;

private:
    friend class EntryStream;
    friend struct library::Access;
    struct State;  // what an open reader holds
    // Reads `into.size()` bytes at `offset` of the container, which must hold them.
    Outcome readRange(std::uint64_t offset, std::span<std::uint8_t> into) const;
    Outcome load(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

// The kel-x program's naming rules, for a program of your own that takes the same
// arguments: the container a command argument names ("game" gives "game.kel") and
// the folder it names ("./game"), with the platform's separator.
KELX_API std::string containerNamedBy(std::string_view argument);
KELX_API std::string folderNamedBy(std::string_view argument);

// The separator the platform joins path components with ('/', or '\\' on Windows).
KELX_API char pathSeparator();

// A path as kel-x shows it on a terminal: what a terminal would obey (control
// bytes, and on POSIX the C1 controls and direction marks) shows as "?".
KELX_API std::string displayable(std::string_view path);

// Extracts the container at `container` into `folder` in one pass, reading it once
// front to back as kel-x x does (a FIFO too); the folders above `folder` are made
// where `makeParents` says so. What a failure struck and why is in the Outcome.
//
// `threads` is how many threads write files (0: as many as the cores this process may
// run on, at most 8; one on Windows). With more than one, files are written behind
// the walk, and the progress is told in container order, as one thread tells it;
// should an entry fail, entries after it that were already under way may remain,
// files whole (at most 1024 files, in its folder and the few after it).
KELX_API Outcome extractContainer(const std::string& container, const std::string& folder,
                                  const ProgressCallback& progress = {}, bool makeParents = true,
                                  unsigned threads = 0);

// What a listing found: every record read, and the header's figures.
struct ContainerSummary {
    bool complete = false;  // every record was read, to the top end record
    std::uint64_t records = 0;
    std::uint32_t entryCount = 0;
    std::uint32_t iconSysOffset = 0;
    std::uint32_t iconOffset = 0;
};

// Lists the container at `container` in one pass, as kel-x l does: `entry` hears of
// each entry in container order, and `summary` is filled once the records are read.
// Fails where extraction would, and with corrupted where the header disagrees with
// the records (`summary` is then filled too).
KELX_API Outcome listContainer(const std::string& container, const std::function<void(const ArchiveEntry&)>& entry,
                               ContainerSummary& summary);

// Packs the folder `folder` into the container `container` as "kel-x a" does: each
// folder's entries in the byte order of their names (where the platform keeps no
// order of its own), links followed, the icon offsets noted, names the container
// cannot hold refused.
KELX_API Outcome createContainer(const std::string& folder, const std::string& container,
                                 const ProgressCallback& progress = {});
// The same with `threads` reading small files ahead of the one writer (0: one a core
// this process may run on, up to 4, and none beside the writer on two cores or fewer;
// one on Windows). The container, the progress and any failure are those of one
// thread; at most 256 files, 32 MiB in all, are held read ahead.
KELX_API Outcome createContainer(const std::string& folder, const std::string& container,
                                 const ProgressCallback& progress, unsigned threads);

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

    // Where the container goes when finished. Fails at once (writeFailed, with the
    // system's words) where no container could be made there: a missing or read-only
    // folder, a name the system will not resolve; and where the name holds a file that
    // is neither a kel container nor empty, which is left as it is (finish() checks
    // that again).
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
    // Adds the folder `source` on disk, with everything below it, as `path` ("" for
    // the top), as createContainer would pack it. All or nothing: where any entry
    // fails (a FIFO, a name the container cannot hold), nothing of it is added.
    Outcome addTree(std::string_view path, const std::string& source);

    // Writes the container and gives it its name.
    Outcome finish(const ProgressCallback& progress = {});

private:
    friend struct library::Access;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kelx
