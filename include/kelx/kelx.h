// libkelx for C++: read, extract and write kel containers from a program of your own.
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
// Everything here is inline over the C interface, kelx/c.h, which is the library's one
// binary interface: a program built on this header keeps working with later libraries
// of the same soname, and the header works from C++17 to C++23.
//
// Paths are taken as given: no call that reads, extracts or writes derives a
// container's name from a folder's or the other way round. A program that takes its
// arguments as kel-x does asks containerNamedBy and folderNamedBy, which apply the
// program's naming rules.
//
// Each call that can fail comes in two forms, as std::filesystem's do. The plain one
// throws a kelx::Error, carrying the code (one of those in kelx/result.h; memory
// exhaustion is `outOfMemory`), the path the failure struck and why, and gives what
// the call makes. The one whose first argument is std::nothrow throws nothing of its
// own and returns an Outcome, which carries the same. A path or name with a zero byte
// in it is refused by its length (badName), in either form, before the C interface,
// whose strings end at the first, could take it for a shorter one. A progress
// callback, where given, is called on the calling thread; an exception it throws
// leaves the call at once, in either form.
//
// Threads: the library keeps no state of its own between calls, so separate readers
// and writers may be used on separate threads at once. One ArchiveReader may be read
// (read, verify, extract) from several threads at once; opening it, or moving it,
// wants it to itself. One ArchiveWriter or EntryStream is used from one thread at a
// time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelx/c.h"
#include "kelx/result.h"

namespace kelx {

// The library's version a program runs on, as "3.0.0" and as a number (30000): that of
// the header is KELX_VERSION_STRING and KELX_VERSION_NUMBER.
inline const char* libraryVersion() { return kelx_version(); }
inline int libraryVersionNumber() { return kelx_version_number(); }

// The text the program prints after "error: " for `code` ("couldnt read file", ...;
// "ok" for ok, "unknown (-11)" for a code the library does not know).
inline std::string messageFor(ResultCode code) { return kelx_message(code); }

// An entry a pack could not store, and why ("name longer than 48 bytes (49)").
struct RefusedEntry {
    std::string path;
    std::string reason;
};

// What an operation came to. Ignoring one is a warning: a failure would go unseen.
struct [[nodiscard]] Outcome {
    ResultCode code = ok;
    std::string path;           // the container, file or folder a failure struck
    std::string systemMessage;  // the platform's own words for it, where it gave any
    int systemCode = 0;         // the platform's number for it (errno, GetLastError), or 0
    FailureKind kind = FailureKind::other;  // what it was, where more than the code tells
    // A pack that meets an entry it cannot store (a name longer than 48 bytes, a FIFO)
    // goes on listing, and names every such entry: `path` and `systemMessage` are the
    // first, these the ones after it in the order met (at most 99), and
    // `furtherUnlisted` counts those past them.
    std::vector<RefusedEntry> further = {};
    std::uint64_t furtherUnlisted = 0;

    bool succeeded() const { return code >= 0; }
    explicit operator bool() const { return succeeded(); }
};

// What the throwing form of a call throws where it fails: the Outcome, with what() in
// the program's words ("couldnt read file: save.kel (No such file or directory)").
class Error : public std::runtime_error {
public:
    explicit Error(Outcome outcome) : std::runtime_error(describe(outcome)), outcome_(std::move(outcome)) {}

    ResultCode code() const { return outcome_.code; }
    const std::string& path() const { return outcome_.path; }
    const std::string& reason() const { return outcome_.systemMessage; }
    int systemCode() const { return outcome_.systemCode; }
    FailureKind kind() const { return outcome_.kind; }
    const Outcome& outcome() const { return outcome_; }

private:
    static std::string describe(const Outcome& outcome)
    {
        std::string text = messageFor(outcome.code);
        if (!outcome.path.empty())
            text += ": " + outcome.path;
        if (!outcome.systemMessage.empty())
            text += " (" + outcome.systemMessage + ")";
        return text;
    }

    Outcome outcome_;
};

// One entry of a container, in container order.
struct ArchiveEntry {
    std::string path;              // below the top folder, "/" between components
    bool folder = false;
    std::uint32_t size = 0;        // a file's content bytes; 0 for a folder
    std::uint64_t dataOffset = 0;  // where a file's contents, or a folder's listing, begin
    std::size_t index = 0;         // its place in container order, from 0, by which a reader names it
};

// Told of the work as it goes: each folder and file as it is reached, a file with its
// size in `total`, and the bytes of a file's contents once per transfer buffer (never
// more than 8 MiB apart) and once at least for every file, when its last byte has
// moved. `entry` is the entry's path below the top ("/"-separated, as an
// EntrySelector sees it; empty for the top folder), and `path` its path as the file
// system takes it.
struct ProgressEvent {
    // renamed: packing stores the next entry under another name than its own, which
    // the container could not keep (on Windows, its 8.3 short name); told before that
    // entry's folder or file event. waiting: a container read from a pipe waits for
    // its writer, told about every 50 ms while it does, with nothing else set, so that
    // a callback may stop the call there too.
    enum class Kind { folder, file, transfer, renamed, waiting };
    Kind kind = Kind::folder;
    std::string_view path;   // folder, file and renamed (the name on disk); empty for transfer
    std::uint64_t done = 0;
    std::uint64_t total = 0;  // file and transfer: the file's size
    std::string_view entry;  // folder and file; renamed: the name stored; empty for transfer
    // transfer: how far through the container being read or written the run is, of
    // its size (both 0 where the size is not known, as for a pipe or a folder packed
    // as it is walked)
    std::uint64_t containerDone = 0;
    std::uint64_t containerTotal = 0;
    std::string_view reason;  // renamed: why ("longer than 48 bytes")
};
using ProgressCallback = std::function<void(const ProgressEvent&)>;

// Chooses entries to extract by their path below the top ("/"-separated). A folder
// left out is still made when something chosen lies inside it.
using EntrySelector = std::function<bool(std::string_view path, bool folder)>;

// What a listing found: every record read, and the header's figures.
struct ContainerSummary {
    bool complete = false;  // every record was read, to the top end record
    std::uint64_t records = 0;
    std::uint32_t entryCount = 0;
    std::uint32_t iconSysOffset = 0;
    std::uint32_t iconOffset = 0;
};

namespace detail {

template <typename T>
inline constexpr bool isByte = std::is_same_v<T, char> || std::is_same_v<T, unsigned char> ||
                               std::is_same_v<T, signed char> || std::is_same_v<T, std::byte>;

// Whether C is a contiguous run of bytes (std::string, std::vector<char>, an array of
// std::byte, a span); a char array is left to std::string_view, so that a literal's
// closing NUL is not taken for a byte of it.
template <typename C, typename = void>
struct ByteRange : std::false_type {};
template <typename C>
struct ByteRange<C, std::void_t<decltype(std::data(std::declval<C&>())), decltype(std::size(std::declval<C&>()))>>
    : std::bool_constant<isByte<std::remove_cv_t<std::remove_pointer_t<decltype(std::data(std::declval<C&>()))>>> &&
                         !(std::is_array_v<std::remove_reference_t<C>> &&
                           std::is_same_v<std::remove_cv_t<std::remove_extent_t<std::remove_reference_t<C>>>, char>)> {
};

}  // namespace detail

// Bytes to read from: anything contiguous of bytes.
class ConstBytes {
public:
    ConstBytes() = default;
    ConstBytes(const void* data, std::size_t size) : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}
    ConstBytes(std::string_view text) : ConstBytes(text.data(), text.size()) {}
    ConstBytes(const char* text) : ConstBytes(std::string_view(text)) {}
    template <typename C, std::enable_if_t<detail::ByteRange<const C>::value, int> = 0>
    ConstBytes(const C& range) : ConstBytes(std::data(range), std::size(range))
    {
    }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Bytes to read into.
class MutableBytes {
public:
    MutableBytes() = default;
    MutableBytes(void* data, std::size_t size) : data_(static_cast<std::uint8_t*>(data)), size_(size) {}
    template <typename C, std::enable_if_t<detail::ByteRange<C>::value && !std::is_const_v<std::remove_pointer_t<
                                                                              decltype(std::data(std::declval<C&>()))>>,
                                           int> = 0>
    MutableBytes(C& range) : MutableBytes(std::data(range), std::size(range))
    {
    }
    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

namespace detail {

// A kelx_error taken over: turned into an Outcome, and freed.
inline Outcome outcomeOf(int code, kelx_error* error)
{
    Outcome outcome;
    outcome.code = code;
    if (error) {
        outcome.path = kelx_error_path(error);
        outcome.systemMessage = kelx_error_reason(error);
        outcome.systemCode = kelx_error_system_code(error);
        outcome.kind = static_cast<FailureKind>(kelx_error_kind(error));
        const std::size_t further = kelx_error_further_count(error);
        for (std::size_t i = 0; i < further; ++i)
            outcome.further.push_back({kelx_error_further_path(error, i), kelx_error_further_reason(error, i)});
        outcome.furtherUnlisted = kelx_error_further_unlisted(error);
        kelx_error_free(error);
    }
    return outcome;
}

// Calls `call` with a place for the error, and makes its Outcome.
template <typename Call>
Outcome run(Call call)
{
    kelx_error* error = nullptr;
    const int code = call(&error);
    return outcomeOf(code, code < 0 ? error : nullptr);
}

// The throwing form of a call: its Outcome thrown where it failed.
inline void thrown(Outcome outcome)
{
    if (!outcome)
        throw Error(std::move(outcome));
}

inline Outcome refused(ResultCode code, std::string path, std::string why)
{
    Outcome outcome;
    outcome.code = code;
    outcome.path = std::move(path);
    outcome.systemMessage = std::move(why);
    return outcome;
}

// A text as the C interface takes it, ending at its first zero byte: badName where it
// holds one, so that a longer text is never taken for a shorter one. The words are
// the library's own for a name that holds one.
inline Outcome cText(std::string_view text, std::string& out)
{
    out.assign(text.data(), text.size());
    if (text.find('\0') == std::string_view::npos)
        return {};
    char* why = kelx_name_problem("", 1);
    Outcome outcome = refused(badName, out, why ? why : "");
    kelx_free(why);
    return outcome;
}

// A path as the C interface takes it: the native bytes on POSIX; on Windows, the ANSI
// code page, in which the library names files. badName where it cannot be had exactly
// or holds a zero byte.
inline Outcome narrowPath(const std::filesystem::path& path, std::string& out)
{
#if defined(_WIN32)
    if (path.native().find(L'\0') == std::wstring::npos) {
        char* ansi = kelx_ansi_path(path.native().c_str(), path.native().size());
        if (ansi) {
            out = ansi;
            kelx_free(ansi);
            return {};
        }
        const auto named = path.u8string();
        return refused(badName, std::string(named.begin(), named.end()),
                       "the path has characters the ANSI code page lacks");
    }
    const auto named = path.u8string();
    return cText(std::string_view(reinterpret_cast<const char*>(named.data()), named.size()), out);
#else
    return cText(path.native(), out);
#endif
}

// Carries a C++ callback through the C interface: an exception it throws is held,
// the call is stopped, and the exception thrown again once the call is back.
struct Relay {
    std::exception_ptr thrown;

    template <typename Work>
    int guard(Work work)
    {
        try {
            work();
            return 0;
        } catch (...) {
            thrown = std::current_exception();
            return 1;
        }
    }
    Outcome rethrown(Outcome outcome) const
    {
        if (thrown)
            std::rethrow_exception(thrown);
        return outcome;
    }
};

struct ProgressRelay : Relay {
    const ProgressCallback* callback = nullptr;

    static int call(const kelx_event* event, void* user)
    {
        auto& relay = *static_cast<ProgressRelay*>(user);
        return relay.guard([&] {
            ProgressEvent told;
            told.kind = static_cast<ProgressEvent::Kind>(event->kind);
            told.path = event->path;
            told.entry = event->entry;
            told.done = event->done;
            told.total = event->total;
            told.containerDone = event->container_done;
            told.containerTotal = event->container_total;
            told.reason = event->reason;
            (*relay.callback)(told);
        });
    }
    kelx_progress_fn function() const { return callback && *callback ? &ProgressRelay::call : nullptr; }
};

// The caller's own calls a reader reads through (ArchiveReader::openSource), kept as
// long as the reader or a stream of it reads through them. What one throws fails the
// read it serves; open() throws it again.
struct SourceRelay : Relay {
    std::function<std::size_t(MutableBytes)> read;
    std::function<void(std::uint64_t)> seek;
    std::function<std::uint64_t()> size;
    ProgressRelay told;

    static int reads(void* into, size_t capacity, size_t* count, void* user)
    {
        auto& relay = *static_cast<SourceRelay*>(user);
        return relay.guard([&] { *count = relay.read(MutableBytes(into, capacity)); });
    }
    static int seeks(uint64_t position, void* user)
    {
        auto& relay = *static_cast<SourceRelay*>(user);
        return relay.guard([&] { relay.seek(position); });
    }
    static int sizes(uint64_t* length, void* user)
    {
        auto& relay = *static_cast<SourceRelay*>(user);
        return relay.guard([&] { *length = relay.size(); });
    }
    static int progress(const kelx_event* event, void* user)
    {
        return ProgressRelay::call(event, &static_cast<SourceRelay*>(user)->told);
    }
};

// The caller's write a writer's container goes to (ArchiveWriter::openSink), or a
// file's read at finish (addSource): what one throws fails finish(), which throws it
// again.
struct SinkRelay : Relay {
    std::function<void(ConstBytes)> write;

    static int writes(const void* data, size_t size, void* user)
    {
        auto& relay = *static_cast<SinkRelay*>(user);
        return relay.guard([&] { relay.write(ConstBytes(data, size)); });
    }
};
struct ReadRelay : Relay {
    std::function<std::size_t(MutableBytes)> read;

    static int reads(void* into, size_t capacity, size_t* count, void* user)
    {
        auto& relay = *static_cast<ReadRelay*>(user);
        return relay.guard([&] { *count = relay.read(MutableBytes(into, capacity)); });
    }
};

// Holds a flag for the life of the object: the 32-bit Windows toolchain has no mutex.
class Spin {
public:
    explicit Spin(std::atomic<bool>& flag) : flag_(flag)
    {
        bool expected = false;
        while (!flag_.compare_exchange_weak(expected, true, std::memory_order_acquire))
            expected = false;
    }
    Spin(const Spin&) = delete;
    Spin& operator=(const Spin&) = delete;
    ~Spin() { flag_.store(false, std::memory_order_release); }

private:
    std::atomic<bool>& flag_;
};

template <typename Handle, void (*close)(Handle*)>
struct Closer {
    void operator()(Handle* handle) const { close(handle); }
};

}  // namespace detail

class ArchiveReader;

// One file entry's contents, read a part at a time. It holds what it reads: its
// reader may be closed, opened anew or moved meanwhile, and it goes on reading the
// container it was opened on.
class EntryStream {
public:
    // Reads up to `into.size()` bytes from the current position: how many came, 0 at
    // the end of the contents. A stream never opened fails with readFailed.
    std::size_t read(MutableBytes into)
    {
        std::size_t count = 0;
        detail::thrown(read(std::nothrow, into, count));
        return count;
    }
    Outcome read(std::nothrow_t, MutableBytes into, std::size_t& count)
    {
        count = 0;
        if (!stream_)
            return detail::outcomeOf(readFailed, nullptr);
        return detail::run([&](kelx_error** error) {
            return kelx_stream_read(stream_.get(), into.data(), into.size(), &count, error);
        });
    }
    // Moves the position; past the end, reads give nothing.
    void seek(std::uint64_t position)
    {
        if (stream_)
            kelx_stream_seek(stream_.get(), position);
    }
    std::uint64_t position() const { return stream_ ? kelx_stream_position(stream_.get()) : 0; }
    std::uint64_t size() const { return stream_ ? kelx_stream_size(stream_.get()) : 0; }

private:
    friend class ArchiveReader;
    std::unique_ptr<kelx_stream, detail::Closer<kelx_stream, kelx_stream_close>> stream_;
    std::shared_ptr<detail::SourceRelay> source_;  // the calls it reads through, where its reader has any
};

// A container opened for reading: from a file, which it keeps open until it is
// dropped (so a container replaced meanwhile does not change what it reads), or from
// bytes in memory. A failed open leaves it closed, whatever the cause. Its entries are
// named by their index, from 0 in container order (ArchiveEntry::index).
class ArchiveReader {
public:
    ArchiveReader() = default;

    // Opens the container at `path` and reads its listing, seeking over contents.
    // Fails where extraction would: readFailed, unknownFormat, corrupted; but a name
    // only this platform cannot make (on Windows a device name, "a:b", a trailing dot
    // or space) is read as it is, and only extraction refuses it. A pipe (a FIFO,
    // /dev/stdin) is read once, as far as its top end record, and kept; `progress`
    // hears after each buffer how much is, and may stop it by throwing.
    void open(const std::filesystem::path& path, const ProgressCallback& progress = {})
    {
        detail::thrown(open(std::nothrow, path, progress));
    }
    Outcome open(std::nothrow_t, const std::filesystem::path& path, const ProgressCallback& progress = {})
    {
        close();
        std::string narrow;
        if (Outcome named = detail::narrowPath(path, narrow); !named)
            return named;
        detail::ProgressRelay relay;
        relay.callback = &progress;
        return relay.rethrown(take([&](kelx_reader** reader, kelx_error** error) {
            return relay.function() ? kelx_reader_open_progress(reader, narrow.c_str(), relay.function(), &relay, error)
                                    : kelx_reader_open(reader, narrow.c_str(), error);
        }));
    }
    // The same for a container held in memory: the reader keeps a copy.
    void openBytes(ConstBytes bytes) { detail::thrown(openBytes(std::nothrow, bytes)); }
    Outcome openBytes(std::nothrow_t, ConstBytes bytes)
    {
        close();
        return take([&](kelx_reader** reader, kelx_error** error) {
            return kelx_reader_open_memory(reader, bytes.data(), bytes.size(), 1, error);
        });
    }
    // The same for bytes that the caller keeps alive, unchanged, while the reader and
    // its streams are open: nothing is copied (but by a writer given its entries,
    // which copies each as it is added, so the bytes may go once the reader has).
    void openView(ConstBytes bytes) { detail::thrown(openView(std::nothrow, bytes)); }
    Outcome openView(std::nothrow_t, ConstBytes bytes)
    {
        close();
        return take([&](kelx_reader** reader, kelx_error** error) {
            return kelx_reader_open_memory(reader, bytes.data(), bytes.size(), 0, error);
        });
    }
    // The same for a file the caller has open (a descriptor on POSIX, a HANDLE on
    // Windows). The reader opens its own copy of it; the caller keeps and closes
    // theirs. `name` is what failures name; a pipe is read once and kept, as open()
    // reads one.
    void openHandle(std::intptr_t handle, std::string_view name = {}, const ProgressCallback& progress = {})
    {
        detail::thrown(openHandle(std::nothrow, handle, name, progress));
    }
    Outcome openHandle(std::nothrow_t, std::intptr_t handle, std::string_view name = {},
                       const ProgressCallback& progress = {})
    {
        close();
        std::string named;
        if (Outcome checked = detail::cText(name, named); !checked)
            return checked;
        detail::ProgressRelay relay;
        relay.callback = &progress;
        return relay.rethrown(take([&](kelx_reader** reader, kelx_error** error) {
            const char* text = named.c_str();
            return relay.function() ? kelx_reader_open_handle_progress(reader, handle, text, relay.function(), &relay, error)
                                    : kelx_reader_open_handle(reader, handle, text, error);
        }));
    }
    // The same for a container read through calls of your own: `read` fills what it is
    // given from the next bytes, and returns how many (0 at the end); where `seek` (to
    // an offset from the start) and `size` (the length) are given too, it is read at
    // offsets, seeking over contents, else once, front to back, and kept, as a pipe is.
    // The calls are made one at a time, on the thread that reads, for as long as the
    // reader or a stream of it reads through them; one that throws fails the read it
    // serves, and open throws it again.
    void openSource(std::function<std::size_t(MutableBytes)> read, std::function<void(std::uint64_t)> seek = {},
                    std::function<std::uint64_t()> size = {}, std::string_view name = {},
                    const ProgressCallback& progress = {})
    {
        detail::thrown(openSource(std::nothrow, std::move(read), std::move(seek), std::move(size), name, progress));
    }
    Outcome openSource(std::nothrow_t, std::function<std::size_t(MutableBytes)> read,
                       std::function<void(std::uint64_t)> seek = {}, std::function<std::uint64_t()> size = {},
                       std::string_view name = {}, const ProgressCallback& progress = {})
    {
        close();
        std::string named;
        if (Outcome checked = detail::cText(name, named); !checked)
            return checked;
        auto relay = std::make_shared<detail::SourceRelay>();
        relay->read = std::move(read);
        relay->seek = std::move(seek);
        relay->size = std::move(size);
        relay->told.callback = &progress;
        const bool atOffsets = relay->seek && relay->size;
        Outcome outcome = take([&](kelx_reader** reader, kelx_error** error) {
            return kelx_reader_open_source(reader, relay->read ? &detail::SourceRelay::reads : nullptr,
                                           atOffsets ? &detail::SourceRelay::seeks : nullptr,
                                           atOffsets ? &detail::SourceRelay::sizes : nullptr,
                                           relay->told.function() ? &detail::SourceRelay::progress : nullptr,
                                           relay.get(), named.c_str(), error);
        });
        relay->told.callback = nullptr;  // told only while it opens
        (void)relay->told.rethrown(Outcome{});
        outcome = relay->rethrown(std::move(outcome));
        if (outcome)
            source_ = std::move(relay);
        return outcome;
    }
    // Lets the container go; streams opened on it go on reading it. Closing a closed
    // reader does nothing.
    void close()
    {
        reader_.reset();
        cache_.reset();
        source_.reset();
    }
    bool isOpen() const { return reader_ != nullptr; }

    // The reader keeps each entry as its name and the folder that holds it, so its
    // memory grows with the entry count, not with how deep the paths go. These build
    // an entry's path when it is asked for:
    //
    // How many entries the container holds (0 until open succeeds), and the one at
    // `index`, from 0, in container order (badArgument past the end).
    std::size_t entryCount() const { return reader_ ? kelx_reader_count(reader_.get()) : 0; }
    ArchiveEntry entry(std::size_t index) const
    {
        ArchiveEntry entry;
        detail::thrown(this->entry(std::nothrow, index, entry));
        return entry;
    }
    Outcome entry(std::nothrow_t, std::size_t index, ArchiveEntry& entry) const
    {
        entry = ArchiveEntry{};
        if (!reader_)
            return failed({});
        kelx_stat stat{};
        stat.struct_size = sizeof stat;
        Outcome outcome =
            detail::run([&](kelx_error** error) { return kelx_reader_stat(reader_.get(), index, &stat, error); });
        if (!outcome)
            return outcome;
        entry.index = index;
        entry.folder = stat.folder != 0;
        entry.size = stat.size;
        entry.dataOffset = stat.data_offset;
        entry.path.resize(kelx_reader_path(reader_.get(), index, nullptr, 0));
        kelx_reader_path(reader_.get(), index, entry.path.data(), entry.path.size() + 1);
        return outcome;
    }
    // Every entry, in container order, with every path held at once: made the first
    // time it is asked for, and kept (empty until open succeeds). For a container of
    // many deep entries, entryCount() and entry() keep less.
    const std::vector<ArchiveEntry>& entries() const
    {
        static const std::vector<ArchiveEntry> none;
        if (!cache_)
            return none;
        Cache& cache = *cache_;
        if (cache.isListed.load(std::memory_order_acquire))
            return cache.listed;
        const detail::Spin held(cache.busy);
        if (!cache.isListed.load(std::memory_order_relaxed)) {
            const std::size_t count = entryCount();
            cache.listed.resize(count);
            for (std::size_t i = 0; i < count; ++i)
                (void)entry(std::nothrow, i, cache.listed[i]);
            cache.isListed.store(true, std::memory_order_release);
        }
        return cache.listed;
    }
    // The entry at `path`, its path built now, or none (for a path with a zero byte
    // too, which names none). The reader keeps nothing of it, so finding every entry in
    // turn costs no more memory than finding one.
    std::optional<ArchiveEntry> find(std::string_view path) const
    {
        const std::optional<std::size_t> index = indexOf(path);
        if (!index)
            return std::nullopt;
        std::optional<ArchiveEntry> found(std::in_place);
        (void)entry(std::nothrow, *index, *found);
        return found;
    }
    // The index of the entry at `path`, for entry(), or none.
    std::optional<std::size_t> indexOf(std::string_view path) const
    {
        std::string named;
        std::size_t index = 0;
        if (!reader_ || !detail::cText(path, named) ||
            kelx_reader_find(reader_.get(), named.c_str(), &index, nullptr) <= 0)
            return std::nullopt;
        return index;
    }

    // The contents of file entry `index` (readFailed for a folder's, saying so).
    std::vector<std::uint8_t> read(std::size_t index) const
    {
        std::vector<std::uint8_t> contents;
        detail::thrown(read(std::nothrow, index, contents));
        return contents;
    }
    Outcome read(std::nothrow_t, std::size_t index, std::vector<std::uint8_t>& contents) const
    {
        contents.clear();
        if (!reader_)
            return failed({});
        kelx_stat stat{};
        stat.struct_size = sizeof stat;
        Outcome outcome = detail::run([&](kelx_error** error) {
            if (const int code = kelx_reader_stat(reader_.get(), index, &stat, error); code < 0)
                return code;
            contents.resize(stat.folder ? 0 : stat.size);
            std::size_t count = 0;
            const int code =
                kelx_reader_read(reader_.get(), index, 0, contents.data(), contents.size(), &count, error);
            contents.resize(count);
            return code;
        });
        if (outcome && contents.size() != stat.size)
            outcome = failed({});
        if (!outcome)
            contents.clear();
        return outcome;
    }
    // A stream over the contents of file entry `index`.
    EntryStream openEntry(std::size_t index) const
    {
        EntryStream stream;
        detail::thrown(openEntry(std::nothrow, index, stream));
        return stream;
    }
    Outcome openEntry(std::nothrow_t, std::size_t index, EntryStream& stream) const
    {
        stream.stream_.reset();
        if (!reader_)
            return failed({});
        kelx_stream* opened = nullptr;
        Outcome outcome =
            detail::run([&](kelx_error** error) { return kelx_stream_open(&opened, reader_.get(), index, error); });
        stream.stream_.reset(opened);
        stream.source_ = source_;
        return outcome;
    }

    // What "kel-x l" checks: the listing reads whole, and the header's entry count
    // and icon offsets agree with the records (corrupted otherwise).
    void verify() const { detail::thrown(verify(std::nothrow)); }
    Outcome verify(std::nothrow_t) const
    {
        if (!reader_)
            return failed({});
        return detail::run([&](kelx_error** error) { return kelx_reader_verify(reader_.get(), error); });
    }

    // Extracts every entry, or those `select` chooses, into `folder`, which is made
    // with any missing folders above it (it may be a link). Files of the same names
    // there are replaced. `threads` as for extractContainer; a selection is made on
    // one thread.
    void extractAll(const std::filesystem::path& folder, const ProgressCallback& progress = {},
                    unsigned threads = 0) const
    {
        detail::thrown(extractAll(std::nothrow, folder, progress, threads));
    }
    Outcome extractAll(std::nothrow_t, const std::filesystem::path& folder, const ProgressCallback& progress = {},
                       unsigned threads = 0) const
    {
        return extract(std::nothrow, folder, {}, progress, threads);
    }
    void extract(const std::filesystem::path& folder, const EntrySelector& select,
                 const ProgressCallback& progress = {}, unsigned threads = 0) const
    {
        detail::thrown(extract(std::nothrow, folder, select, progress, threads));
    }
    Outcome extract(std::nothrow_t, const std::filesystem::path& folder, const EntrySelector& select,
                    const ProgressCallback& progress = {}, unsigned threads = 0) const
    {
        if (!reader_)
            return failed({});
        std::string narrow;
        if (Outcome named = detail::narrowPath(folder, narrow); !named)
            return named;
        struct SelectRelay : detail::Relay {
            const EntrySelector* select = nullptr;
            bool chosen = false;
            static int call(const char* path, int isFolder, void* user)
            {
                auto& relay = *static_cast<SelectRelay*>(user);
                relay.chosen = false;
                if (relay.guard([&] { relay.chosen = (*relay.select)(path, isFolder != 0); }))
                    return -1;  // it threw: the walk stops
                return relay.chosen ? 1 : 0;
            }
        } selecting;
        selecting.select = &select;
        detail::ProgressRelay relay;
        relay.callback = &progress;
        const Outcome outcome = detail::run([&](kelx_error** error) {
            return kelx_reader_extract(reader_.get(), narrow.c_str(), select ? &SelectRelay::call : nullptr,
                                       &selecting, relay.function(), &relay, threads, error);
        });
        (void)selecting.rethrown(Outcome{});
        return relay.rethrown(outcome);
    }

private:
    friend class ArchiveWriter;
    struct Cache {
        std::atomic<bool> busy{false};
        std::atomic<bool> isListed{false};
        std::vector<ArchiveEntry> listed;
    };

    template <typename Open>
    Outcome take(Open open)
    {
        kelx_reader* opened = nullptr;
        Outcome outcome = detail::run([&](kelx_error** error) { return open(&opened, error); });
        if (outcome) {
            reader_.reset(opened);
            cache_ = std::make_unique<Cache>();
        }
        return outcome;
    }
    static Outcome failed(std::string path) { return detail::refused(readFailed, std::move(path), {}); }

    std::unique_ptr<kelx_reader, detail::Closer<kelx_reader, kelx_reader_close>> reader_;
    std::unique_ptr<Cache> cache_;
    std::shared_ptr<detail::SourceRelay> source_;  // the calls it reads through, where it was opened on them
};

namespace detail {

// A text the library made, taken over.
inline std::string taken(char* text)
{
    std::string out = text ? std::string(text) : std::string();
    kelx_free(text);
    return out;
}

}  // namespace detail

// The kel-x program's naming rules, for a program of your own that takes the same
// arguments: the container a command argument names ("game" gives "game.kel") and
// the folder it names ("./game"), with the platform's separator. Empty where the
// argument names none, as kel-x refuses it (an empty argument, ".", "/", one with a
// zero byte in it): argumentProblem says why.
inline std::string containerNamedBy(std::string_view argument)
{
    std::string text;
    return detail::cText(argument, text) ? detail::taken(kelx_container_named_by(text.c_str())) : std::string();
}
inline std::string folderNamedBy(std::string_view argument)
{
    std::string text;
    return detail::cText(argument, text) ? detail::taken(kelx_folder_named_by(text.c_str())) : std::string();
}
// Why containerNamedBy or folderNamedBy gives nothing for `argument`, in the
// program's words ("an empty name names no folder or container"); empty where both
// name something.
inline std::string argumentProblem(std::string_view argument)
{
    std::string text;
    if (Outcome checked = detail::cText(argument, text); !checked)
        return checked.systemMessage;
    return detail::taken(kelx_argument_problem(text.c_str()));
}

// The separator the platform joins path components with ('/', or '\\' on Windows).
inline char pathSeparator() { return kelx_path_separator(); }

// A path as kel-x shows it on a terminal: what a terminal would obey (control
// bytes, and on POSIX the C1 controls and direction marks) shows as "?".
inline std::string displayable(std::string_view path)
{
    return detail::taken(kelx_displayable(path.data(), path.size()));
}

// A name as "kel-x l" lists it, so that the listing reads back to its bytes: a
// backslash, control bytes, bytes that are not text and the characters a terminal
// hides are written as a backslash and three octal digits.
inline std::string listable(std::string_view path)
{
    return detail::taken(kelx_listable(path.data(), path.size()));
}

// Extracts the container at `container` into `folder` in one pass, reading it once
// front to back as kel-x x does (a FIFO too); the folders above `folder` are made
// where `makeParents` says so. What a failure struck and why is in the Error or the
// Outcome.
//
// `threads` is how many threads write files (0: as many as the cores this process may
// run on, at most 8; one on Windows; more than KELX_MAX_THREADS are taken as that
// many). With more than one, files are written behind the walk, and the progress is
// told in container order, as one thread tells it; should an entry fail, entries
// after it that were already under way may remain, files whole (at most 1024 files,
// in its folder and the few after it).
inline Outcome extractContainer(std::nothrow_t, const std::filesystem::path& container,
                                const std::filesystem::path& folder, const ProgressCallback& progress = {},
                                bool makeParents = true, unsigned threads = 0)
{
    std::string from, into;
    if (Outcome named = detail::narrowPath(container, from); !named)
        return named;
    if (Outcome named = detail::narrowPath(folder, into); !named)
        return named;
    detail::ProgressRelay relay;
    relay.callback = &progress;
    return relay.rethrown(detail::run([&](kelx_error** error) {
        return kelx_extract(from.c_str(), into.c_str(), relay.function(), &relay, makeParents, threads, error);
    }));
}
inline void extractContainer(const std::filesystem::path& container, const std::filesystem::path& folder,
                             const ProgressCallback& progress = {}, bool makeParents = true, unsigned threads = 0)
{
    detail::thrown(extractContainer(std::nothrow, container, folder, progress, makeParents, threads));
}

// Lists the container at `container` in one pass, as kel-x l does: `entry` hears of
// each entry in container order (with its index, as a reader would name it), and
// `summary` is filled once the records are read. Fails where extraction would (but
// for a name only this platform cannot make, as ArchiveReader::open), and with
// corrupted where the header disagrees with the records (`summary` is then filled
// too).
inline Outcome listContainer(std::nothrow_t, const std::filesystem::path& container,
                             const std::function<void(const ArchiveEntry&)>& entry, ContainerSummary& summary)
{
    std::string from;
    if (Outcome named = detail::narrowPath(container, from); !named)
        return named;
    struct EntryRelay : detail::Relay {
        const std::function<void(const ArchiveEntry&)>* tell = nullptr;
        ArchiveEntry told;
        std::size_t next = 0;
        static int call(const char* path, const kelx_stat* stat, void* user)
        {
            auto& relay = *static_cast<EntryRelay*>(user);
            return relay.guard([&] {
                relay.told.index = relay.next++;
                relay.told.path = path;
                relay.told.folder = stat->folder != 0;
                relay.told.size = stat->size;
                relay.told.dataOffset = stat->data_offset;
                if (*relay.tell)
                    (*relay.tell)(relay.told);
            });
        }
    } relay;
    relay.tell = &entry;
    kelx_summary found{};
    found.struct_size = sizeof found;
    const Outcome outcome = detail::run(
        [&](kelx_error** error) { return kelx_list(from.c_str(), &EntryRelay::call, &relay, &found, error); });
    summary.complete = found.complete != 0;
    summary.records = found.records;
    summary.entryCount = found.entry_count;
    summary.iconSysOffset = found.icon_sys_offset;
    summary.iconOffset = found.icon_offset;
    return relay.rethrown(outcome);
}
inline void listContainer(const std::filesystem::path& container,
                          const std::function<void(const ArchiveEntry&)>& entry, ContainerSummary& summary)
{
    detail::thrown(listContainer(std::nothrow, container, entry, summary));
}

// Packs the folder `folder` into the container `container` as "kel-x a" does: each
// folder's entries in the byte order of their names (where the platform keeps no
// order of its own), links followed, the icon offsets noted, names the container
// cannot hold refused. `threads` read small files ahead of the one writer (0: one a
// core this process may run on, up to 4, and none beside the writer on two cores or
// fewer; one on Windows; more than KELX_MAX_THREADS are taken as that many). The
// container, the progress and any failure are those of one thread; at most 256
// files, 32 MiB in all, are held read ahead.
inline Outcome createContainer(std::nothrow_t, const std::filesystem::path& folder,
                               const std::filesystem::path& container, const ProgressCallback& progress = {},
                               unsigned threads = 0)
{
    std::string from, into;
    if (Outcome named = detail::narrowPath(folder, from); !named)
        return named;
    if (Outcome named = detail::narrowPath(container, into); !named)
        return named;
    detail::ProgressRelay relay;
    relay.callback = &progress;
    return relay.rethrown(detail::run([&](kelx_error** error) {
        return kelx_create(from.c_str(), into.c_str(), relay.function(), &relay, threads, error);
    }));
}
inline void createContainer(const std::filesystem::path& folder, const std::filesystem::path& container,
                            const ProgressCallback& progress = {}, unsigned threads = 0)
{
    detail::thrown(createContainer(std::nothrow, folder, container, progress, threads));
}

// A container made from entries added one by one. Nothing is written until finish(),
// which writes them depth first, each folder's entries in the order they were added,
// with the icon offsets computed as packing computes them (the icon name from the
// top-level "icon.sys"). A writer dropped unfinished writes nothing.
class ArchiveWriter {
public:
    ArchiveWriter() = default;

    // Where the container goes when finished. Fails at once (writeFailed, with the
    // system's words) where no container could be made there: a missing or read-only
    // folder, a name the system will not resolve; and where the name holds a file that
    // is neither a kel container nor empty, which is left as it is (finish() checks
    // that again).
    void open(const std::filesystem::path& container) { detail::thrown(open(std::nothrow, container)); }
    Outcome open(std::nothrow_t, const std::filesystem::path& container)
    {
        return opened(container, &kelx_writer_open);
    }
    // The same, where nothing may stand at the name: it is taken at once by an empty
    // file (writeFailed, with the system's "file exists", where anything holds it).
    // finish() replaces that file alone, and fails where something else took the name
    // meanwhile, leaving that as it is; unfinished or failed, the writer removes the
    // file it made, if that still stands there.
    void openNew(const std::filesystem::path& container) { detail::thrown(openNew(std::nothrow, container)); }
    Outcome openNew(std::nothrow_t, const std::filesystem::path& container)
    {
        return opened(container, &kelx_writer_open_new);
    }
    // The container goes instead, when finished, to a file you have open (a descriptor
    // on POSIX, a HANDLE on Windows) at its position, or to `write`, front to back,
    // header first: nothing seeks, so a pipe or a socket serves. You keep and close the
    // handle. What `write` throws fails finish(), which throws it again. `name` is what
    // failures name. The header is worked out before a byte goes, so a file from disk
    // that is another size by the time it is read fails.
    void openHandle(std::intptr_t handle, std::string_view name = {})
    {
        detail::thrown(openHandle(std::nothrow, handle, name));
    }
    Outcome openHandle(std::nothrow_t, std::intptr_t handle, std::string_view name = {})
    {
        return opening(name, [&](kelx_writer** opened, const char* named, kelx_error** error) {
            return kelx_writer_open_handle(opened, handle, named, error);
        });
    }
    void openSink(std::function<void(ConstBytes)> write, std::string_view name = {})
    {
        detail::thrown(openSink(std::nothrow, std::move(write), name));
    }
    Outcome openSink(std::nothrow_t, std::function<void(ConstBytes)> write, std::string_view name = {})
    {
        auto relay = std::make_unique<detail::SinkRelay>();
        relay->write = std::move(write);
        Outcome outcome = opening(name, [&](kelx_writer** opened, const char* named, kelx_error** error) {
            return kelx_writer_open_sink(opened, &detail::SinkRelay::writes, relay.get(), named, error);
        });
        if (outcome)
            sink_ = std::move(relay);
        return outcome;
    }

    // Adds a folder at `path` ("a/b"); folders on the way are added as needed. badName
    // for a component that is empty, ".", "..", longer than 48 bytes or holds a
    // backslash, or that a file already holds.
    void addFolder(std::string_view path) { detail::thrown(addFolder(std::nothrow, path)); }
    Outcome addFolder(std::nothrow_t, std::string_view path)
    {
        return call(path, [&](const char* named, kelx_error** error) {
            return kelx_writer_add_folder(writer_.get(), named, error);
        });
    }
    // Adds a file with these contents (anything contiguous of bytes); badName as for
    // addFolder, and where the name is already taken (on Windows, in any case: A.txt
    // takes a.txt, as Windows opens the two as one file).
    void addFile(std::string_view path, ConstBytes contents) { detail::thrown(addFile(std::nothrow, path, contents)); }
    Outcome addFile(std::nothrow_t, std::string_view path, ConstBytes contents)
    {
        return call(path, [&](const char* named, kelx_error** error) {
            return kelx_writer_add_bytes(writer_.get(), named, contents.data(), contents.size(), error);
        });
    }
    // Adds a file whose contents are read from `source` when the container is written.
    void addFileFrom(std::string_view path, const std::filesystem::path& source)
    {
        detail::thrown(addFileFrom(std::nothrow, path, source));
    }
    Outcome addFileFrom(std::nothrow_t, std::string_view path, const std::filesystem::path& source)
    {
        std::string narrow;
        if (Outcome named = detail::narrowPath(source, narrow); !named)
            return named;
        return call(path, [&](const char* named, kelx_error** error) {
            return kelx_writer_add_file(writer_.get(), named, narrow.c_str(), error);
        });
    }
    // Adds a file whose contents are those of file entry `index` of the container
    // `reader` has open, read a part at a time when the container is written; the
    // reader may be closed meanwhile (see openView for bytes it borrows).
    void addEntryOf(std::string_view path, const ArchiveReader& reader, std::size_t index)
    {
        detail::thrown(addEntryOf(std::nothrow, path, reader, index));
    }
    Outcome addEntryOf(std::nothrow_t, std::string_view path, const ArchiveReader& reader, std::size_t index)
    {
        if (!reader.reader_)
            return notOpen(path);
        return call(path, [&](const char* named, kelx_error** error) {
            return kelx_writer_add_entry(writer_.get(), named, reader.reader_.get(), index, error);
        });
    }
    // Adds the folder `source` on disk, with everything below it, as `path` ("" for
    // the top), as createContainer would pack it. All or nothing: where any entry
    // fails (a FIFO, a name the container cannot hold), nothing of it is added.
    void addTree(std::string_view path, const std::filesystem::path& source)
    {
        detail::thrown(addTree(std::nothrow, path, source));
    }
    Outcome addTree(std::nothrow_t, std::string_view path, const std::filesystem::path& source)
    {
        std::string narrow;
        if (Outcome named = detail::narrowPath(source, narrow); !named)
            return named;
        return call(path, [&](const char* named, kelx_error** error) {
            return kelx_writer_add_tree(writer_.get(), named, narrow.c_str(), error);
        });
    }

    // Adds a file of `size` bytes handed over a part at a time: beginFile, write until
    // `size` bytes have come, endFile. The parts wait in a scratch file, not in memory,
    // until the container is written; no other entry is added meanwhile. A part past
    // `size`, or an end short of it, fails with badArgument and takes the file away.
    void beginFile(std::string_view path, std::uint64_t size) { detail::thrown(beginFile(std::nothrow, path, size)); }
    Outcome beginFile(std::nothrow_t, std::string_view path, std::uint64_t size)
    {
        return call(path, [&](const char* named, kelx_error** error) {
            return kelx_writer_begin_file(writer_.get(), named, size, error);
        });
    }
    void write(ConstBytes part) { detail::thrown(write(std::nothrow, part)); }
    Outcome write(std::nothrow_t, ConstBytes part)
    {
        if (!writer_)
            return notOpen({});
        return detail::run(
            [&](kelx_error** error) { return kelx_writer_write(writer_.get(), part.data(), part.size(), error); });
    }
    void endFile() { detail::thrown(endFile(std::nothrow)); }
    Outcome endFile(std::nothrow_t)
    {
        if (!writer_)
            return notOpen({});
        return detail::run([&](kelx_error** error) { return kelx_writer_end_file(writer_.get(), error); });
    }
    // Adds a file of `size` bytes that `read` gives when the container is written: it
    // fills what it is given from the next bytes and returns how many (0 at the end).
    // Fewer than `size` fail finish(), naming the file; what `read` throws fails it too,
    // and finish() throws it again.
    void addSource(std::string_view path, std::uint64_t size, std::function<std::size_t(MutableBytes)> read)
    {
        detail::thrown(addSource(std::nothrow, path, size, std::move(read)));
    }
    Outcome addSource(std::nothrow_t, std::string_view path, std::uint64_t size,
                      std::function<std::size_t(MutableBytes)> read)
    {
        auto relay = std::make_unique<detail::ReadRelay>();
        relay->read = std::move(read);
        Outcome outcome = call(path, [&](const char* named, kelx_error** error) {
            return kelx_writer_add_source(writer_.get(), named, size, &detail::ReadRelay::reads, relay.get(), error);
        });
        if (outcome)
            reads_.push_back(std::move(relay));
        return outcome;
    }

    // Writes the container and gives it its name. The writer is done with either way.
    void finish(const ProgressCallback& progress = {}) { detail::thrown(finish(std::nothrow, progress)); }
    Outcome finish(std::nothrow_t, const ProgressCallback& progress = {})
    {
        if (!writer_)
            return notOpen({});
        detail::ProgressRelay relay;
        relay.callback = &progress;
        Outcome outcome = detail::run(
            [&](kelx_error** error) { return kelx_writer_finish(writer_.get(), relay.function(), &relay, error); });
        writer_.reset();
        // What the caller's own calls threw, the progress's first: it stopped the rest.
        const std::unique_ptr<detail::SinkRelay> sink = std::move(sink_);
        const std::vector<std::unique_ptr<detail::ReadRelay>> reads = std::move(reads_);
        outcome = relay.rethrown(std::move(outcome));
        if (sink)
            outcome = sink->rethrown(std::move(outcome));
        for (const auto& read : reads)
            outcome = read->rethrown(std::move(outcome));
        return outcome;
    }

private:
    Outcome opened(const std::filesystem::path& container, int (*begin)(kelx_writer**, const char*, kelx_error**))
    {
        writer_.reset();
        sink_.reset();
        reads_.clear();
        std::string narrow;
        if (Outcome named = detail::narrowPath(container, narrow); !named)
            return named;
        kelx_writer* made = nullptr;
        Outcome outcome = detail::run([&](kelx_error** error) { return begin(&made, narrow.c_str(), error); });
        writer_.reset(made);
        return outcome;
    }
    template <typename Call>
    Outcome call(std::string_view path, Call add)
    {
        if (!writer_)
            return notOpen(path);
        std::string named;
        if (Outcome checked = detail::cText(path, named); !checked)
            return checked;
        return detail::run([&](kelx_error** error) { return add(named.c_str(), error); });
    }
    static Outcome notOpen(std::string_view path) { return detail::refused(writeFailed, std::string(path), {}); }
    // Opens the writer `open` makes, named `name`, in place of any before.
    template <typename Open>
    Outcome opening(std::string_view name, Open open)
    {
        writer_.reset();
        sink_.reset();
        reads_.clear();
        std::string named;
        if (Outcome checked = detail::cText(name, named); !checked)
            return checked;
        kelx_writer* opened = nullptr;
        Outcome outcome = detail::run([&](kelx_error** error) { return open(&opened, named.c_str(), error); });
        writer_.reset(opened);
        return outcome;
    }

    std::unique_ptr<kelx_writer, detail::Closer<kelx_writer, kelx_writer_close>> writer_;
    // The caller's calls the writer goes on calling until it is finished.
    std::unique_ptr<detail::SinkRelay> sink_;
    std::vector<std::unique_ptr<detail::ReadRelay>> reads_;
};

}  // namespace kelx
