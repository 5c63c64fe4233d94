// The library's own classes, over a file system of the caller's choosing, beside the
// whole-container calls the program is built on (kelx/program.h). The C interface
// (kelx/c.h) runs them over the native one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "container/io.h"
#include "kelx/kelx.h"
#include "kelx/program.h"
#include "platform/filesystem.h"

namespace kelx::library {

// Why a folder cannot be read or added as a file: an entry's index, or a path on disk.
inline constexpr std::string_view folderNotFile = "a folder, not a file";

// The caller's own calls a container is read through (kelx_reader_open_source): at
// offsets where `seek` and `size` are both given, else front to back, as a pipe.
struct SourceCalls {
    kelx_read_fn read = nullptr;
    kelx_seek_fn seek = nullptr;
    kelx_size_fn size = nullptr;
    void* user = nullptr;
};

// A sink over the caller's write (kelx_writer_open_sink).
std::unique_ptr<ContainerSink> callerSink(kelx_write_fn write, void* user);

// A container opened for reading (kelx_reader). What it reads is held in a State that
// its streams share, so a stream outlives the reader and never reads another
// container.
class Reader {
public:
    struct State;
    using Held = std::shared_ptr<const State>;

    // Open the container at `path` on `fs`, in memory (kept or borrowed), or from a
    // handle the caller has open; each reads the listing whole. A pipe, by path or by
    // handle, is read once and kept (on disk where it can be), `progress` hearing after
    // each buffer kept how much is.
    Outcome open(FileSystem& fs, const std::string& path, const ProgressCallback& progress = {});
    // The same for a container file whose listing fails partway: the reader keeps the
    // entries read before the failure, which is returned all the same.
    Outcome openPartial(FileSystem& fs, const std::string& path);
    Outcome openBytes(std::vector<std::uint8_t> bytes);
    Outcome openView(std::span<const std::uint8_t> bytes);
    Outcome openHandle(std::intptr_t handle, const std::string& name, const ProgressCallback& progress = {});
    // Open the container the caller's `calls` give: read at offsets, or, where they
    // cannot seek and tell the length, read once and kept, as a pipe is. The calls are
    // made one at a time; read once, they are done with when this returns.
    Outcome openSource(const SourceCalls& calls, const std::string& name, const ProgressCallback& progress = {});

    std::size_t entryCount() const;
    // The entry at `index` (its path built now), or none past the end.
    std::optional<ArchiveEntry> entry(std::size_t index) const;
    // Entry `index`'s figures, without its path.
    bool stat(std::size_t index, ArchiveEntry& figures) const;
    // The figures of file entry `index`, for a call that reads its contents:
    // badArgument for an index past the end, readFailed for a folder, each saying so.
    Outcome file(std::size_t index, ArchiveEntry& figures) const;
    std::optional<std::size_t> indexOf(std::string_view path) const;

    Held held() const { return state_; }
    // What failures of reads of `state` name.
    static const std::string& nameOf(const State& state);
    // Reads `into.size()` bytes at `offset` of what `state` holds, which must hold them.
    static Outcome readRange(const State& state, std::uint64_t offset, std::span<std::uint8_t> into);
    // Whether `size` bytes at `offset` lie inside what `state` holds.
    static bool holds(const State& state, std::uint64_t offset, std::uint64_t size);
    // Whether what `state` reads is memory it borrows, which its caller may free once
    // the reader and its streams are closed: what must outlive them is copied.
    static bool borrows(const State& state);

    Outcome verify() const;
    Outcome extract(const std::string& folder, const EntrySelector& select, const ProgressCallback& progress,
                    unsigned threads) const;

private:
    Outcome openInput(std::shared_ptr<ContainerInput> input, const std::string& name,
                      const ProgressCallback& progress);
    // open and openPartial, the latter where `progress` is null.
    Outcome openPath(FileSystem& fs, const std::string& path, const ProgressCallback* progress);
    Outcome load(std::shared_ptr<State> state, bool keepRead = false);
    Outcome keep(std::shared_ptr<State> state, const ProgressCallback& progress);
    std::shared_ptr<State> state_;
};

// A container made from entries added one by one (kelx_writer).
class Writer {
public:
    Writer();
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // With `takeName`, the name is taken at once by an empty file (FileSystem::takeName),
    // which finish() replaces only if it still stands there, and which is given back
    // where the writer goes unfinished or fails.
    Outcome open(FileSystem& fs, const std::string& container, bool takeName = false);
    // Writes to `sink` instead, strictly in order, header first; `id` is its identity
    // where it is a file (never packed into itself), and `name` what failures name.
    Outcome openOn(FileSystem& fs, std::unique_ptr<ContainerSink> sink, const FileIdentity& id, std::string name);
    Outcome addFolder(std::string_view path);
    Outcome addFile(std::string_view path, std::span<const std::uint8_t> contents);
    Outcome addFileFrom(std::string_view path, const std::string& source);
    // A file whose contents are those of file entry `index` of the container `reader`
    // has open, read when the container is written (the reader may be closed meanwhile).
    Outcome addEntryOf(std::string_view path, const Reader& reader, std::size_t index);
    Outcome addTree(std::string_view path, const std::string& source);
    // A file of `size` bytes handed over a part at a time: beginFile, write until
    // `size` bytes have come, endFile. The parts wait in a scratch file, not in
    // memory, until the container is written; no other entry is added meanwhile.
    Outcome beginFile(std::string_view path, std::uint64_t size);
    Outcome write(std::span<const std::uint8_t> bytes);
    Outcome endFile();
    // Reads the next bytes of a file the caller gives, into the span: false where it
    // cannot; `count` is how many came, 0 at the end.
    using MemberReader = std::function<bool(std::span<std::uint8_t> into, std::size_t& count)>;
    // A file of `size` bytes that `read` gives, front to back, when the container is
    // written.
    Outcome addFileRead(std::string_view path, std::uint64_t size, MemberReader read);
    Outcome finish(const ProgressCallback& progress);

    // What it holds, defined with its calls.
    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace kelx::library
