// Owned files and listings, and the buffered streams the walks read and write the
// container through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelx/result.h"
#include "platform/filesystem.h"

namespace kelx {

// Contents move in whole chunks of this size: a container cut short inside a file's
// contents leaves that file with exactly the chunks read in full before the cut.
inline constexpr std::size_t copyChunk = 4096;

// Contents of at least this many bytes move inside the kernel where both files allow
// it, without passing through the transfer buffer. Extracting, only where the offsets
// agree within a page: where they differ (the common case: contents start 80 bytes
// into a container, and a file's at 0) the kernel's copy goes byte by byte and is
// slower than the buffer (docs/development.md has the figures). Packing, always:
// where the offsets differ the file system passes the pages through a pipe instead
// (see copyRange). Small files stay in the buffer, which costs less than the set-up.
inline constexpr std::uint64_t kernelCopyFrom = 256 * 1024;
inline constexpr std::uint64_t kernelCopyPage = 4096;
// The kernel's copy moves this much between two reports to the status line; a whole
// number of chunks.
inline constexpr std::size_t kernelCopyStep = 8 << 20;
static_assert(kernelCopyStep % copyChunk == 0);

// A handle of the file system's, let go with `letGo` when its owner goes, on every
// return path. Moving it moves the handle; release() gives it up unclosed.
template <bool (*letGo)(FileSystem&, Handle)>
class Owned {
public:
    Owned() = default;
    Owned(FileSystem& fs, Handle handle) : fs_(&fs), handle_(handle) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : fs_(other.fs_), handle_(other.release()) {}
    Owned& operator=(Owned&& other) noexcept
    {
        if (this != &other) {
            close();
            fs_ = other.fs_;
            handle_ = other.release();
        }
        return *this;
    }
    ~Owned() { close(); }

    bool isOpen() const { return handle_ != noHandle; }
    Handle handle() const { return handle_; }

    // Lets the handle go; false where that reports a failure (see File).
    bool close()
    {
        if (handle_ == noHandle)
            return true;
        return letGo(*fs_, release());
    }

    Handle release()
    {
        Handle h = handle_;
        handle_ = noHandle;
        return h;
    }

protected:
    FileSystem* fs_ = nullptr;
    Handle handle_ = noHandle;
};

inline bool closeFile(FileSystem& fs, Handle file) { return fs.close(file); }
inline bool closeFolder(FileSystem& fs, Handle folder)
{
    fs.closeFolder(folder);
    return true;
}
inline bool closeListing(FileSystem& fs, Handle listing)
{
    fs.closeListing(listing);
    return true;
}

// An open file. close() reports what the destructor cannot: that data written earlier
// could not be stored.
class File : public Owned<closeFile> {
public:
    using Owned::Owned;

    FileSystem& fileSystem() const { return *fs_; }
    std::size_t read(void* data, std::size_t size) { return fs_->read(handle_, data, size); }
    std::size_t readSome(void* data, std::size_t size) { return fs_->readSome(handle_, data, size); }
    bool write(const void* data, std::size_t size) { return fs_->write(handle_, data, size) == size; }
};

// A container being written, which takes its name only when commit() says so. Left
// uncommitted, it is removed and the name keeps what it held.
class Replacement {
public:
    // `replaced` is set to the identity of the file the container will replace.
    Replacement(FileSystem& fs, const char* path, FileIdentity& replaced)
        : fs_(fs), file_(fs, fs.startReplacement(path, replaced, state_))
    {
    }
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement()
    {
        if (file_.isOpen())
            fs_.abandonReplacement(file_.release(), state_);
    }

    File& file() { return file_; }

    // Closes the file and gives it the container's name, over what stood there at the
    // start only.
    CommitStatus commit() { return fs_.commitReplacement(file_.release(), state_); }

private:
    FileSystem& fs_;
    Handle state_ = noHandle;  // declared first: startReplacement sets it
    File file_;
};

// A file being extracted, as createFileIn made it. finish() gives it its name where
// it was written beside one; dropped unfinished, it is abandoned: one written beside
// its name goes, and what stood there stays; one written in place keeps what it got.
class MadeFile {
public:
    MadeFile(FileSystem& fs, Handle folder, const char* name, const char* path, const FileIdentity& keep)
        : fs_(fs), file_(fs, fs.createFileIn(folder, name, path, keep, state_))
    {
    }
    MadeFile(const MadeFile&) = delete;
    MadeFile& operator=(const MadeFile&) = delete;
    ~MadeFile()
    {
        if (file_.isOpen())
            fs_.abandonFileIn(file_.release(), state_);
    }

    bool isOpen() const { return file_.isOpen(); }
    File& file() { return file_; }
    // Made at its own name, where nothing stood: there is no earlier file to keep.
    bool isNew() const { return state_ == noHandle; }

    // Closes the file and gives it its name, over what stood there when it was made
    // only.
    CommitStatus finish() { return fs_.finishFileIn(file_.release(), state_); }

private:
    FileSystem& fs_;
    Handle state_ = noHandle;  // declared first: createFileIn sets it
    File file_;
};

// An open folder.
using Folder = Owned<closeFolder>;

// Whether a folder stands at `path` (followed through a link): what a container name
// holds when the file calls refuse it for being one.
inline bool isFolderAt(FileSystem& fs, const char* path)
{
    Handle handle = noHandle;
    const bool folder = fs.openFolder(path, handle) == EnterStatus::entered;
    Folder(fs, handle).close();
    return folder;
}

// An open folder listing.
class Listing : public Owned<closeListing> {
public:
    // Opens the listing of `path`; see FileSystem::openListing.
    ListStatus open(FileSystem& fs, const char* path)
    {
        close();
        fs_ = &fs;
        return fs.openListing(path, handle_);
    }

    FileIdentity identity() { return fs_->listingIdentity(handle_); }
    bool next(ListedEntry& entry) { return fs_->nextEntry(handle_, entry); }
    // Opens a listed entry and describes it; see FileSystem::openListedDescribed.
    bool openEntry(const char* name, const char* path, Handle& file, FileInfo& info)
    {
        return fs_->openListedDescribed(handle_, name, path, file, info);
    }
    OtherKind otherKind(const char* name, const char* path, std::string& target)
    {
        return fs_->otherKind(handle_, name, path, target);
    }
    void suspend() { fs_->suspendListing(handle_); }
    bool resume(const char* path) { return fs_->resumeListing(handle_, path); }
};

// The one transfer buffer of a command, obtained once and shared by every level of
// its walk, so memory stays flat however deep or wide the tree is.
class CopyBuffer {
public:
    static constexpr std::size_t capacity = 256 * copyChunk;
    static_assert(capacity % copyChunk == 0);

    // Takes `lent` where the caller lends one (a whole number of chunks, as tests and
    // fuzzers that run many commands do), else obtains its own. False when the memory
    // cannot be had.
    bool obtain(std::span<std::uint8_t> lent = {});
    std::span<std::uint8_t> bytes() { return bytes_; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::span<std::uint8_t> bytes_;
};

// Told once per transfer buffer how far the copy of one file's contents has come;
// `containerAt` is the position in the container being read or written.
class CopyObserver {
public:
    virtual void copied(std::uint64_t done, std::uint64_t total, std::uint64_t containerAt) = 0;
    // Told every `waitTick` milliseconds that a read waits for bytes that have not come.
    virtual void waiting() {}
    static constexpr unsigned waitTick = 50;

protected:
    ~CopyObserver() = default;
};

// Told, in order, each run of bytes a reader of a stream (a pipe) has consumed: where
// a pipe's container is kept as it is read, up to where the walk stopped and no
// further. False stops the reading there, as the end of the stream would.
class StreamKeeper {
public:
    virtual bool keep(std::span<const std::uint8_t> bytes) = 0;

protected:
    ~StreamKeeper() = default;
};

// A container read through calls of the caller's own (the library's reader on a
// callback), rather than a file the file system opened: read at offsets where the
// caller can seek and tell its length, else front to back.
class ContainerInput {
public:
    // Whether it is read at offsets (readAt, length), rather than front to back.
    virtual bool atOffsets() const = 0;
    // Reads up to `size` bytes at `offset`; fewer only at the end or on failure. Safe
    // from several threads at once: the calls it makes are made one at a time.
    virtual std::size_t readAt(std::uint64_t offset, void* data, std::size_t size) const = 0;
    // Reads what comes next, up to `size` bytes; 0 only at the end or on failure.
    virtual std::size_t readSome(void* data, std::size_t size) = 0;
    // Its length, for one read at offsets.
    virtual std::uint64_t length() const = 0;
    // Why the last read failed, in the library's words; empty where none did.
    virtual std::string failure() const = 0;

protected:
    ~ContainerInput() = default;
};

// Reads a container front to back. A regular file is read at offsets: nothing moves
// its position, so one open file serves several walks at once, and skipped contents
// cost no reads. Anything else (a pipe) is read as it comes, and no further than the
// bytes first asked for until they are consumed: a pipe that brings no container is
// judged by its header before more of it is taken.
class ContainerReader {
public:
    // Reads `file` through `buffer`; `size` is its length where it is a regular file,
    // and absent for a pipe.
    ContainerReader(FileSystem& fs, Handle file, std::span<std::uint8_t> buffer, std::optional<std::uint64_t> size)
        : fs_(&fs), file_(file), store_(buffer.data()), data_(buffer.data()), capacity_(buffer.size()),
          step_(buffer.size()), positional_(size.has_value()), size_(size.value_or(0))
    {
    }
    // Reads a container held in memory, in place.
    explicit ContainerReader(std::span<const std::uint8_t> bytes)
        : data_(bytes.data()), capacity_(bytes.size()), end_(bytes.size()), step_(CopyBuffer::capacity)
    {
    }
    // Reads a container through the caller's calls, through `buffer`.
    ContainerReader(ContainerInput& input, std::span<std::uint8_t> buffer)
        : input_(&input), store_(buffer.data()), data_(buffer.data()), capacity_(buffer.size()), step_(buffer.size()),
          positional_(input.atOffsets()), size_(positional_ ? input.length() : 0)
    {
    }

    // Tells `observer` while a read of the pipe waits for its writer (see
    // CopyObserver::waiting).
    void tellWaitsTo(CopyObserver* observer) { waits_ = observer; }

    // Fills `out` in full; false when the container ends first.
    bool readExact(std::span<std::uint8_t> out);

    // Copies the next `size` content bytes to `to`, telling `observer` after each
    // buffer. readFailed when the container ends first (`to` then holds the whole
    // chunks read before), writeFailed when `to` refuses bytes.
    ResultCode copyTo(File& to, std::uint64_t size, CopyObserver* observer = nullptr);

    // Skips the next `size` bytes; false when the container ends first. A regular
    // file is told from its length whether it holds them, and not read.
    bool skip(std::uint64_t size);

    // Offset of the next unread byte from the start of the container.
    std::uint64_t position() const { return consumed_; }

    // Whether a read failed before the end of the container, which a walk tells from
    // a container that ends early.
    bool readError() const { return readError_; }
    // The caller's calls it reads through, where it does: a failed read is theirs to
    // explain (ContainerInput::failure), not the file system's.
    const ContainerInput* input() const { return input_; }

    // Whether contents can be read at an offset, apart from the walk and on other
    // threads: a regular file or bytes in memory; not a pipe, nor the caller's calls,
    // which are made on the caller's thread.
    bool readsAtOffsets() const { return (positional_ && !input_) || inMemory(); }
    // Reads `size` bytes at `offset`, moving nothing; safe from several threads at
    // once. False when the container does not hold them.
    bool readAt(std::uint64_t offset, void* data, std::size_t size) const;
    // Whether the container holds the next `size` bytes.
    bool holds(std::uint64_t size);
    // How long the container is now, as far as can be told; safe from several threads.
    std::uint64_t length() const;

    // Hands every byte consumed from a stream to `keeper`, a buffer at most at a time,
    // until keepConsumed() at the end hands it the last of them.
    void keepIn(StreamKeeper* keeper) { keeper_ = keeper; }
    void keepConsumed();

private:
    // Makes up to `want` bytes available at the front; fewer only at the end.
    std::size_t fill(std::size_t want);
    void consume(std::size_t n);
    // copyTo by the kernel's copy; refused (nothing moved) where it cannot be.
    ResultCode copyInKernel(File& to, std::uint64_t size, CopyObserver* observer, bool& refused);
    bool inMemory() const { return store_ == nullptr; }
    // Reads from the file or the caller's calls: at an offset, or what comes next.
    std::size_t readSourceAt(std::uint64_t offset, void* data, std::size_t size) const;
    std::size_t readNext(void* data, std::size_t size);
    // The length the container has now, where that can be told.
    bool lengthNow(std::uint64_t& size) const;

    FileSystem* fs_ = nullptr;
    Handle file_ = noHandle;         // noHandle when reading from memory or the caller's calls
    ContainerInput* input_ = nullptr;
    std::uint8_t* store_ = nullptr;  // the buffer the file is read into; null for memory
    const std::uint8_t* data_;       // the buffer, or the bytes in memory
    std::size_t capacity_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t step_;  // the most one copy step moves
    std::uint64_t consumed_ = 0;
    bool positional_ = false;
    std::uint64_t size_ = 0;  // of a file read at offsets, as last seen
    bool readError_ = false;
    StreamKeeper* keeper_ = nullptr;
    std::size_t kept_ = 0;   // where the buffer's bytes not yet handed to the keeper begin
    bool refused_ = false;  // the keeper took no more: nothing more is read
    CopyObserver* waits_ = nullptr;
};

// Where a container's bytes go, strictly in order: a file the file system opened, a
// descriptor or handle the caller holds, or the caller's own callback.
class ContainerSink {
public:
    virtual ~ContainerSink() = default;
    // Takes `size` bytes whole; false where it could not.
    virtual bool write(const void* data, std::size_t size) = 0;
    // Moves `size` bytes of `from`, at its position, inside the kernel, as
    // FileSystem::copyRange does; refused where this sink cannot take them so.
    virtual FileSystem::CopyOutcome copyFrom(File& from, std::size_t size)
    {
        (void)from, (void)size;
        return {0, true};
    }
    // Why the last write failed, where the system's words for its last call would not
    // say (the caller's callback); empty otherwise.
    virtual std::string failure() const { return {}; }
};

// A file of the file system's, or a descriptor or handle it takes, written at its
// position; it stays open.
//
// A new container's file (`setAside`) has room set aside on the disk ahead of the
// bytes written to it from memory, a step at a time (FileSystem::reserve): on ext4,
// 93 MB written into room set aside took 15 ms where they take 21 otherwise, and
// once replaced 7.5 ms to free where they take 33. Its writer cuts it to its length
// once written (fit()), which gives back what it did not fill.
class FileSink final : public ContainerSink {
public:
    FileSink(FileSystem& fs, Handle file, bool setAside = false) : fs_(fs), file_(file), setAside_(setAside) {}
    bool write(const void* data, std::size_t size) override
    {
        makeRoom(size);
        return fs_.write(file_, data, size) == size;
    }
    // A large file copied by the kernel sets no room aside: its 512 MiB packed no
    // faster for it, some paired runs slower.
    FileSystem::CopyOutcome copyFrom(File& from, std::size_t size) override
    {
        asked_ += size;
        return fs_.copyRange(from.handle(), FileSystem::atPosition, file_, size);
    }
    // Cuts the file to `size`, its length, where room may have been set aside past
    // it (a refusal may have set some aside too); false where that fails.
    bool fit(std::uint64_t size) { return roomTo_ == 0 || fs_.truncate(file_, size); }

    // Room is set aside this far ahead of the bytes asked for, once a container has
    // grown past it: a smaller one, or one of a large file, is written as before.
    static constexpr std::uint64_t step = 8 << 20;

private:
    // Sets room aside for `size` more bytes, from where they begin to a step past
    // them; once the file system refuses, the rest is written as it comes.
    void makeRoom(std::size_t size)
    {
        asked_ += size;
        fromMemory_ += size;
        if (!setAside_ || !reserving_ || fromMemory_ < step || asked_ <= roomTo_)
            return;
        const std::uint64_t from = std::max(roomTo_, asked_ - size);
        roomTo_ = asked_ + step;
        reserving_ = fs_.reserve(file_, from, roomTo_ - from);
    }

    FileSystem& fs_;
    Handle file_;
    bool setAside_;
    bool reserving_ = true;
    std::uint64_t asked_ = 0;       // bytes handed to the file
    std::uint64_t fromMemory_ = 0;  // of them, those written from memory
    std::uint64_t roomTo_ = 0;      // where the room set aside ends; 0 where none was asked
};

// Appends to a container strictly in order.
class ContainerWriter {
public:
    ContainerWriter(ContainerSink& sink, std::span<std::uint8_t> buffer) : sink_(sink), buffer_(buffer) {}

    bool write(std::span<const std::uint8_t> bytes);

    // Appends exactly `size` bytes read from `from`, telling `observer` after each
    // buffer. readFailed when `from` ends early (the file shrank), writeFailed when
    // the container refuses bytes.
    ResultCode copyFrom(File& from, std::uint64_t size, CopyObserver* observer = nullptr);

    // Hands every buffered byte to the file.
    bool flush();

    // Offset of the next byte to be written from the start of the container.
    std::uint64_t position() const { return flushed_ + used_; }

private:
    // copyFrom by the kernel's copy; refused (nothing moved) where it cannot be.
    ResultCode copyInKernel(File& from, std::uint64_t size, CopyObserver* observer, bool& refused);

    ContainerSink& sink_;
    std::span<std::uint8_t> buffer_;
    std::size_t used_ = 0;
    std::uint64_t flushed_ = 0;
};

}  // namespace kelx
