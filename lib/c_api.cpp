// The C interface (kelx/c.h) over the library's own classes: every call's failure
// made a kelx_error, every exception stopped here, and the caller's callbacks given
// the walks' events as C structures.
#include "kelx/c.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "container/format.h"
#include "container/names.h"
#include "container/progress.h"
#include "lib/naming.h"
#include "platform/display.h"
#include "lib/internal.h"
#include "platform/filesystem.h"
#if defined(_WIN32)
#include "platform/text_win32.h"
#endif

// The exported functions turn C arguments into calls on the handles' inner Reader and Writer,
// mostly inside a lambda run by call(), which converts an Outcome or an exception into an integer
// code. Opening calls go through made(), which hands over a handle once it has opened;
// kelx_reader_open_partial does this itself because it may also hand one over on failure.
// Arguments are checked first by needing(), bytesGiven() and fillable(), so a bad one is refused
// before it is dereferenced. Text returned as char* is allocated with malloc and released by
// kelx_free, while handles and errors have their own close or free calls.
struct kelx_error {
    int code = 0;
    std::string path;
    std::string reason;
    int systemCode = 0;
    kelx::FailureKind kind = kelx::FailureKind::other;
    std::vector<kelx::RefusedEntry> further;
    std::uint64_t furtherUnlisted = 0;
};

struct kelx_reader {
    kelx::library::Reader reader;
};

// Holds what its reader held when it was opened: that container, and no other, for as
// long as the stream lives.
struct kelx_stream {
    kelx::library::Reader::Held held;
    // Copied from the entry when the stream opens, as is the size, so later reads need no lookup
    // in the reader.
    std::uint64_t offset = 0;  // where the contents begin in the container
    std::uint64_t size = 0;
    // Relative to the start of the contents, not of the container. It may lie beyond size after a
    // seek, and reads there give 0 bytes.
    std::uint64_t position = 0;
};

struct kelx_writer {
    kelx::library::Writer writer;
};

namespace {

using kelx::ArchiveEntry;
using kelx::Outcome;
using kelx::ProgressEvent;
using kelx::library::Reader;

// A callback asked to stop: unwinds the walk, as a C++ caller's exception would.
struct Cancelled {};

// An empty path means the failure concerns no particular file. Codes of 0 and above count as
// success in report(), so this also carries plain results such as the 1 or 0 of kelx_reader_find.
Outcome coded(int code, std::string path = {})
{
    Outcome outcome;
    outcome.code = code;
    outcome.path = std::move(path);
    return outcome;
}

// A failure's code, and its error where the caller gave a place for one: an error
// left there by an earlier call is freed first, so a loop that fails again and again
// holds one error, the latest.
int report(const Outcome& outcome, kelx_error** error)
{
    // A success returns here without touching *error, so an error from an earlier call stays in
    // place. Callers must judge by the returned code, not by whether *error is set.
    if (outcome.code >= 0 || !error)
        return outcome.code;
    // The old error is deleted through the caller's pointer, so that pointer must be NULL or an
    // earlier error from this library before its first use. It is set to NULL before the
    // allocation, so that if memory runs out the caller is not left holding a freed error.
    delete *error;
    *error = nullptr;
    try {
        *error = new kelx_error{outcome.code, outcome.path,    outcome.systemMessage,  outcome.systemCode,
                                outcome.kind, outcome.further, outcome.furtherUnlisted};
    } catch (const std::bad_alloc&) {
        // The code alone is left to tell.
    }
    return outcome.code;
}

// Runs `work`, which gives an Outcome: nothing thrown leaves for C. Only a callback's
// request to stop is a cancellation; anything else thrown is the library's own fault.
template <typename Work>
int call(kelx_error** error, Work work)
{
    // report() runs inside the try as well, so an exception thrown while the error is being built
    // is turned into a code by the handlers below.
    try {
        return report(work(), error);
    } catch (const Cancelled&) {
        return report(coded(KELX_CANCELLED), error);
    } catch (const std::bad_alloc&) {
        // This handler must come before the one for std::exception, from which std::bad_alloc
        // derives; otherwise a lack of memory would be told as KELX_INTERNAL.
        return report(coded(KELX_OUT_OF_MEMORY), error);
    } catch (const std::exception& thrown) {
        Outcome outcome = coded(KELX_INTERNAL);
        outcome.systemMessage = thrown.what();
        return report(outcome, error);
    } catch (...) {
        return report(coded(KELX_INTERNAL), error);
    }
}

// Wraps the C callback and its user pointer in a C++ callable. Without a callback the result is an
// empty function, so the library can tell that nobody is listening.
kelx::ProgressCallback progressOf(kelx_progress_fn progress, void* user)
{
    if (!progress)
        return {};
    return [progress, user](const ProgressEvent& told) {
        // The copies give the C callback terminated strings. They live for this one event, so a
        // callback that wants to keep a path, entry or reason must copy it.
        const std::string path(told.path), entry(told.entry), reason(told.reason);
        // Value-initialised, so a field added to the structure but not set below reaches the
        // callback as zero rather than as garbage.
        kelx_event event{};
        event.struct_size = sizeof event;
        event.kind = static_cast<int>(told.kind);
        event.path = path.c_str();
        event.entry = entry.c_str();
        event.done = told.done;
        event.total = told.total;
        event.container_done = told.containerDone;
        event.container_total = told.containerTotal;
        event.reason = reason.c_str();
        // A non-zero answer asks to stop. The exception unwinds through the library's walk to
        // call(), which returns KELX_CANCELLED.
        if (progress(&event, user) != 0)
            throw Cancelled{};
    };
}

// Leaves the path out, since the C structure has no place for it; callers pass the path
// separately.
kelx_stat statOf(const ArchiveEntry& entry)
{
    kelx_stat stat{};
    stat.struct_size = sizeof stat;
    stat.data_offset = entry.dataOffset;
    stat.size = entry.size;
    stat.folder = entry.folder;
    return stat;
}

Outcome badArgument(std::string reason)
{
    Outcome outcome = coded(KELX_BAD_ARGUMENT);
    outcome.systemMessage = std::move(reason);
    return outcome;
}

// An argument a call cannot do without, by its name in kelx/c.h.
struct Needed {
    // Held as a plain object pointer, which is why callers with a function pointer must cast it
    // before it can be listed here.
    const void* given;
    const char* name;
};

// The first of `needed` that is NULL, as the failure that names it; else success.
Outcome needing(std::initializer_list<Needed> needed)
{
    // Goes in the order listed, so with two arguments NULL the error names the first one. Nothing
    // is dereferenced, which lets callers run this before they touch a handle.
    for (const Needed& argument : needed) {
        if (!argument.given)
            return badArgument(std::string(argument.name) + " is NULL");
    }
    return {};
}

// Bytes the caller gives, or means to be given: NULL is nothing, and only with a size
// of 0; anything else is a caller's mistake, never an empty file or read.
Outcome bytesGiven(const void* data, std::size_t size, const char* name)
{
    // For example, NULL with a size of 5 is refused with a reason naming both, while NULL with 0
    // passes and stands for no bytes.
    if (!data && size > 0)
        return badArgument(std::string(name) + " is NULL, with a size of " + std::to_string(size));
    return {};
}

// The least a caller may allot each structure the library fills: what it held in 3.0,
// the first release whose structures begin with their size. A structure that grows
// keeps its 3.0 size here.
template <typename Structure>
constexpr std::size_t firstSize();
template <>
constexpr std::size_t firstSize<kelx_stat>()
{
    // Counted to the end of the last field rather than with sizeof, so neither trailing padding
    // nor fields added after it raise the least size asked of callers.
    return offsetof(kelx_stat, folder) + sizeof(int);
}
template <>
constexpr std::size_t firstSize<kelx_summary>()
{
    // The last field counted is icon_offset; a field added after it must not change this sum, or
    // callers built against the smaller structure would be refused.
    return offsetof(kelx_summary, icon_offset) + sizeof(std::uint32_t);
}

// Whether the caller's structure `into` (named `name`) can be filled: it is there, and
// its struct_size allots at least what the first release's held.
template <typename Structure>
Outcome fillable(const Structure* into, const char* name)
{
    if (!into)
        return badArgument(std::string(name) + " is NULL");
    // The caller must set struct_size before the call, since it is read here as the room
    // available. An unset or zero size is refused, because writing on the strength of it could
    // overrun the caller's memory.
    if (into->struct_size < firstSize<Structure>()) {
        return badArgument(std::string(name) + "->struct_size is " + std::to_string(into->struct_size) +
                           ", less than the " + std::to_string(firstSize<Structure>()) + " bytes it holds");
    }
    return {};
}

// Writes `made` into the caller's structure, no byte past what its struct_size allots,
// and tells it in struct_size how many bytes were written.
template <typename Structure>
void fill(Structure* into, Structure made)
{
    // The smaller of the two sizes serves callers older and newer than the library. If the
    // library's structure were 40 bytes, a caller allotting 32 would get the first 32, and one
    // allotting 48 would get 40 with its last 8 bytes left as they were.
    const std::size_t size = std::min(into->struct_size, sizeof made);
    // Set before the copy so that the written size travels with the other fields. It replaces the
    // caller's allotment, so a caller reusing the structure with a larger allotment should set
    // struct_size again.
    made.struct_size = size;
    std::memcpy(static_cast<void*>(into), &made, size);
}

// Uses malloc rather than new because the result is released by kelx_free, which calls free.
// Returns NULL when there is no memory.
char* copied(const std::string& text)
{
    // The extra byte is for the terminator, which c_str() supplies to the copy below. Empty text
    // therefore still gives a valid one-byte string, not NULL.
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out)
        std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// Unlike namedText, hands back an empty result as an empty string, so the two must not be swapped:
// here NULL tells of a failed allocation, there it can also mean that there is no name.
template <typename Make>
char* madeText(Make make)
{
    try {
        return copied(make());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// One place for the file system that the calls work on, so naming rules, separators and file
// access all come from the same source.
kelx::FileSystem& native() { return kelx::nativeFileSystem(); }

// A name the naming rules give, or NULL where they give none.
template <typename Name>
char* namedText(Name name)
{
    try {
        // The separator and the rules come from the native file system, so the same argument can
        // give different names on different platforms.
        const std::string named = name(native().separator(), native().nameRules());
        // NULL stands both for no name and for a failed allocation; the caller cannot tell these
        // apart from the pointer alone.
        return named.empty() ? nullptr : copied(named);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Makes a handle into *out, named `name` where it is NULL, that `open` opens; *out is
// NULL unless it opened.
template <typename Handle, typename Open>
int made(Handle** out, const char* name, kelx_error** error, Open open)
{
    // Cleared before anything can fail, so a caller who closes the handle after an error passes
    // NULL and not a stale pointer.
    if (out)
        *out = nullptr;
    return call(error, [&] {
        if (!out)
            return badArgument(std::string(name) + " is NULL");
        // Owned by the unique_ptr until it has opened, so a refusal or an exception from `open`, a
        // cancellation included, destroys the half-opened handle. Only release() passes ownership
        // to the caller.
        auto handle = std::make_unique<Handle>();
        Outcome outcome = open(*handle);
        if (outcome)
            *out = handle.release();
        return outcome;
    });
}

// The container `reader` holds, in `held`, and the figures of its file entry `index`;
// else why not.
Outcome holding(const kelx_reader* reader, std::size_t index, Reader::Held& held, ArchiveEntry& entry)
{
    if (Outcome checked = needing({{reader, "reader"}}); !checked)
        return checked;
    // Taken before the entry is looked up and kept by the caller's variable, so the state that is
    // later read stays alive for as long as that variable does.
    held = reader->reader.held();
    return reader->reader.file(index, entry);
}

// Up to `capacity` bytes of the contents of `size` bytes at `offset` of `held`, from
// `position` on, into `into`; `count` is how many, 0 at the end.
Outcome readContents(const Reader::State& held, std::uint64_t offset, std::uint64_t size, std::uint64_t position,
                     void* into, std::size_t capacity, std::size_t& count)
{
    // Set first, so a failed read reports no bytes; it is raised only after readRange has
    // succeeded.
    count = 0;
    // Besides marking the end, this keeps the subtraction below from wrapping: the values are
    // unsigned, and a position past the size would give a huge remainder.
    if (position >= size)
        return {};
    // Compared as 64-bit values and narrowed afterwards; the result is never above capacity, so it
    // fits size_t even where that is 32 bits. With size 10, position 8 and capacity 4, min(4, 2)
    // gives 2 bytes.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size - position));
    // The position counts within the contents, so the entry's offset is added to reach the place
    // in the container. With an offset of 100 and a position of 8, reading begins at 108.
    Outcome outcome = Reader::readRange(held, offset + position, std::span<std::uint8_t>(static_cast<std::uint8_t*>(into), n));
    if (outcome)
        count = n;
    return outcome;
}

}  // namespace

namespace {

// A writer of `container`; where `takeName`, the name is taken at once (see
// kelx_writer_open_new).
int writerOf(kelx_writer** writer, const char* container, bool takeName, kelx_error** error)
{
    return made(writer, "writer", error, [&](kelx_writer& made) {
        if (Outcome checked = needing({{container, "container"}}); !checked)
            return checked;
        return made.writer.open(native(), container, takeName);
    });
}

}  // namespace

extern "C" {

// The accessors from here on accept NULL, which reads as no error: KELX_OK, empty text and zero
// counts. They can be called without first checking whether an error was made.
int kelx_error_code(const kelx_error* error) { return error ? error->code : KELX_OK; }
// The text belongs to the error. It is gone after kelx_error_free, and also after a later failing
// call given the same error place, because report() deletes the old error there.
const char* kelx_error_path(const kelx_error* error) { return error ? error->path.c_str() : ""; }
const char* kelx_error_reason(const kelx_error* error) { return error ? error->reason.c_str() : ""; }
int kelx_error_system_code(const kelx_error* error) { return error ? error->systemCode : 0; }
int kelx_error_kind(const kelx_error* error) { return error ? static_cast<int>(error->kind) : KELX_KIND_OTHER; }
size_t kelx_error_further_count(const kelx_error* error) { return error ? error->further.size() : 0; }
// Valid indexes run from 0 to one less than the further count; an index outside that gives an
// empty string instead of reading past the list.
const char* kelx_error_further_path(const kelx_error* error, size_t index)
{
    return error && index < error->further.size() ? error->further[index].path.c_str() : "";
}
const char* kelx_error_further_reason(const kelx_error* error, size_t index)
{
    return error && index < error->further.size() ? error->further[index].reason.c_str() : "";
}
// Kept apart from the further count, which covers just the entries that can be read by index.
uint64_t kelx_error_further_unlisted(const kelx_error* error) { return error ? error->furtherUnlisted : 0; }
void kelx_error_free(kelx_error* error) { delete error; }

char kelx_path_separator(void) { return native().separator(); }

// The bytes are not a terminated string, so the length has to be taken from `size`. They belong to
// the library and must not be passed to kelx_free.
const unsigned char* kelx_container_magic(size_t* size)
{
    if (size)
        *size = kelx::containerMagic.size();
    return kelx::containerMagic.data();
}

// A NULL argument is treated as an empty one. The result is the caller's to release with
// kelx_free.
char* kelx_container_named_by(const char* argument)
{
    return namedText([&](char separator, kelx::NameRules rules) {
        return kelx::archiveFileName(argument ? argument : "", separator, rules);
    });
}

char* kelx_folder_named_by(const char* argument)
{
    return namedText([&](char separator, kelx::NameRules rules) {
        return kelx::folderPathFor(argument ? argument : "", separator, rules);
    });
}

// Gives the reason as text, or NULL where the check left no message; namedText turns the empty
// message of an acceptable argument into that NULL.
char* kelx_argument_problem(const char* argument)
{
    return namedText([&](char separator, kelx::NameRules rules) {
        // The folder's rule is the container's and one more, so it tells why either
        // naming call gave nothing.
        return kelx::namesFolder(argument ? argument : "", separator, rules).systemMessage;
    });
}

// Takes a length, so the text needs no terminator and may contain zero bytes. With NULL text the
// length is ignored, so no bytes are read through the missing pointer.
char* kelx_displayable(const char* text, size_t length)
{
    return madeText([&] {
        std::string shown;
        kelx::appendDisplayable(shown, std::string_view(text ? text : "", text ? length : 0), native().nameRules());
        return shown;
    });
}

char* kelx_listable(const char* text, size_t length)
{
    return madeText([&] {
        std::string shown;
        kelx::appendListable(shown, std::string_view(text ? text : "", text ? length : 0), native().nameRules());
        return shown;
    });
}

// NULL means that no problem was found, or that memory ran out while telling it. Otherwise the
// text explains the problem and is released with kelx_free.
char* kelx_name_problem(const char* name, size_t length)
{
    try {
        const std::string problem =
            kelx::nameProblem(std::string_view(name ? name : "", name ? length : 0), native().nameRules());
        return problem.empty() ? nullptr : copied(problem);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Matches the malloc in copied(), so it is meant for text returned by this interface and not for
// handles or errors. NULL is accepted, as free() does nothing with it.
void kelx_free(void* text) { std::free(text); }

#if defined(_WIN32)
// The length counts wchar_t units, not bytes. NULL is returned when the conversion fails as well
// as when memory runs out.
char* kelx_ansi_path(const wchar_t* path, size_t length)
{
    try {
        std::string ansi;
        if (!kelx::win32::toAnsi(std::wstring_view(path ? path : L"", path ? length : 0), ansi))
            return nullptr;
        return copied(ansi);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
#endif

int kelx_reader_open(kelx_reader** reader, const char* path, kelx_error** error)
{
    return kelx_reader_open_progress(reader, path, nullptr, nullptr, error);
}

// If the callback asks to stop, the unwinding destroys the reader being opened, *reader stays NULL
// and the call returns KELX_CANCELLED.
int kelx_reader_open_progress(kelx_reader** reader, const char* path, kelx_progress_fn progress, void* user,
                              kelx_error** error)
{
    return made(reader, "reader", error, [&](kelx_reader& made) {
        if (Outcome checked = needing({{path, "path"}}); !checked)
            return checked;
        return made.reader.open(native(), path, progressOf(progress, user));
    });
}

// Does not use made(), which gives no handle on failure. Here a negative code and a usable reader
// can come together, so the caller must look at *reader even after an error and close it if it is
// set.
int kelx_reader_open_partial(kelx_reader** reader, const char* path, kelx_error** error)
{
    if (reader)
        *reader = nullptr;
    return call(error, [&] {
        if (Outcome checked = needing({{reader, "reader"}, {path, "path"}}); !checked)
            return checked;
        auto made = std::make_unique<kelx_reader>();
        Outcome outcome = made->reader.openPartial(native(), path);
        // If opening fails after 3 entries were read, the caller gets the failure and a reader of
        // those 3. If it fails with none, *reader stays NULL; a container that opens without fault
        // is handed over even when empty.
        if (outcome || made->reader.entryCount() > 0)
            *reader = made.release();
        return outcome;
    });
}

int kelx_reader_open_memory(kelx_reader** reader, const void* data, size_t size, int copy, kelx_error** error)
{
    return made(reader, "reader", error, [&](kelx_reader& made) {
        if (Outcome checked = bytesGiven(data, size, "data"); !checked)
            return checked;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        // A non-zero `copy` gives the reader a vector of its own, and the caller may release the
        // data after the call. Otherwise it receives a span, which owns nothing, so the caller
        // must keep the bytes in place and unchanged while the reader, or a stream opened from it,
        // may use them.
        return copy ? made.reader.openBytes(std::vector<std::uint8_t>(bytes, bytes + size))
                    : made.reader.openView(std::span<const std::uint8_t>(bytes, size));
    });
}

int kelx_reader_open_handle(kelx_reader** reader, intptr_t handle, const char* name, kelx_error** error)
{
    return kelx_reader_open_handle_progress(reader, handle, name, nullptr, nullptr, error);
}

// The name is optional, and NULL becomes an empty one, so no check for a missing argument is made
// here.
int kelx_reader_open_handle_progress(kelx_reader** reader, intptr_t handle, const char* name,
                                     kelx_progress_fn progress, void* user, kelx_error** error)
{
    return made(reader, "reader", error, [&](kelx_reader& made) {
        return made.reader.openHandle(handle, name ? name : "", progressOf(progress, user));
    });
}

void kelx_reader_close(kelx_reader* reader) { delete reader; }

size_t kelx_reader_count(const kelx_reader* reader) { return reader ? reader->reader.entryCount() : 0; }

int kelx_reader_stat(const kelx_reader* reader, size_t index, kelx_stat* stat, kelx_error** error)
{
    return call(error, [&] {
        if (Outcome checked = needing({{reader, "reader"}}); !checked)
            return checked;
        // Checked before the entry is looked up, so a structure that is too small is refused
        // whatever the index.
        if (Outcome checked = fillable(stat, "stat"); !checked)
            return checked;
        ArchiveEntry figures;
        // The quick lookup tells just whether it worked. When it did not, file() is called for the
        // sake of its Outcome, which carries the code and reason for the caller.
        if (!reader->reader.stat(index, figures))
            return reader->reader.file(index, figures);  // says why
        fill(stat, statOf(figures));
        return Outcome{};
    });
}

// Returns the path's full length without the terminator, even when the buffer held less, so a
// caller can ask first with a capacity of 0 and then allot one byte more than the answer. A return
// of 0 also stands for a NULL reader, an index with no entry or a lack of memory.
size_t kelx_reader_path(const kelx_reader* reader, size_t index, char* path, size_t capacity)
{
    // A missing buffer is treated as one without room, so the checks on capacity below also guard
    // the pointer.
    if (!path)
        capacity = 0;
    if (capacity > 0)
        path[0] = '\0';
    if (!reader)
        return 0;
    try {
        const std::optional<ArchiveEntry> entry = reader->reader.entry(index);
        if (!entry)
            return 0;
        if (capacity > 0) {
            // One byte is kept for the terminator. For data/a.txt, 10 bytes long, a capacity of 5
            // copies min(10, 4) = 4 bytes, leaves "data" in the buffer and returns 10. The
            // capacity is known to be above 0 here, so the subtraction cannot wrap.
            const std::size_t kept = std::min(entry->path.size(), capacity - 1);
            std::memcpy(path, entry->path.data(), kept);
            path[kept] = '\0';
        }
        return entry->path.size();
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

// Returns 1 when the path is found, 0 when it is not and a negative code on failure, so 0 here
// does not mean found. A path that is not found makes no error.
int kelx_reader_find(const kelx_reader* reader, const char* path, size_t* index, kelx_error** error)
{
    return call(error, [&] {
        if (Outcome checked = needing({{reader, "reader"}, {path, "path"}}); !checked)
            return checked;
        const std::optional<std::size_t> found = reader->reader.indexOf(path);
        // `index` may be NULL when the caller just wants to know whether the path exists; it is
        // left unchanged when nothing is found.
        if (found && index)
            *index = *found;
        return coded(found ? 1 : 0);
    });
}

int kelx_reader_read(const kelx_reader* reader, size_t index, uint64_t position, void* into, size_t size,
                     size_t* count, kelx_error** error)
{
    // Zeroed ahead of the checks, so a call refused for another argument still leaves a defined
    // count.
    if (count)
        *count = 0;
    return call(error, [&] {
        if (Outcome checked = needing({{count, "count"}}); !checked)
            return checked;
        if (Outcome checked = bytesGiven(into, size, "into"); !checked)
            return checked;
        // A local hold on the container's state, kept until the read has returned. The call stores
        // no position, so successive reads must pass their own; kelx_stream_read does that
        // bookkeeping for its caller.
        Reader::Held held;
        ArchiveEntry entry;
        if (Outcome checked = holding(reader, index, held, entry); !checked)
            return checked;
        return readContents(*held, entry.dataOffset, entry.size, position, into, size, *count);
    });
}

int kelx_reader_verify(const kelx_reader* reader, kelx_error** error)
{
    return call(error, [&] {
        if (Outcome checked = needing({{reader, "reader"}}); !checked)
            return checked;
        return reader->reader.verify();
    });
}

int kelx_reader_extract(const kelx_reader* reader, const char* folder, kelx_select_fn select, void* select_user,
                        kelx_progress_fn progress, void* user, unsigned threads, kelx_error** error)
{
    return call(error, [&] {
        if (Outcome checked = needing({{reader, "reader"}, {folder, "folder"}}); !checked)
            return checked;
        // Stays empty when no select callback is given, which leaves extract() without a selector
        // to consult.
        kelx::EntrySelector chosen;
        if (select) {
            chosen = [select, select_user](std::string_view path, bool isFolder) {
                // The answer has three meanings: below 0 cancels the whole extraction, 0 leaves
                // the entry out and above 0 takes it. The path is copied to give it a terminator,
                // and that copy ends with the call, so the callback must not keep the pointer.
                const int says = select(std::string(path).c_str(), isFolder, select_user);
                if (says < 0)
                    throw Cancelled{};
                return says > 0;
            };
        }
        return reader->reader.extract(folder, chosen, progressOf(progress, user), threads);
    });
}

int kelx_stream_open(kelx_stream** stream, const kelx_reader* reader, size_t index, kelx_error** error)
{
    return made(stream, "stream", error, [&](kelx_stream& made) {
        ArchiveEntry entry;
        // Fills the stream's own hold directly, so it needs the reader no more once this call
        // returns. If the lookup fails, made() destroys the stream and the hold with it.
        if (Outcome checked = holding(reader, index, made.held, entry); !checked)
            return checked;
        made.offset = entry.dataOffset;
        made.size = entry.size;
        return Outcome{};
    });
}

int kelx_stream_read(kelx_stream* stream, void* into, size_t size, size_t* count, kelx_error** error)
{
    if (count)
        *count = 0;
    return call(error, [&] {
        if (Outcome checked = needing({{stream, "stream"}, {count, "count"}}); !checked)
            return checked;
        if (Outcome checked = bytesGiven(into, size, "into"); !checked)
            return checked;
        Outcome outcome =
            readContents(*stream->held, stream->offset, stream->size, stream->position, into, size, *count);
        // After a failure the count is 0, so the position does not move and the same read can be
        // tried again. A short read moves it by what was delivered, not by what was asked for.
        stream->position += *count;
        return outcome;
    });
}

// The position is not checked against the size. Seeking to 50 in contents of 10 bytes is accepted,
// and the next read gives 0 bytes with success.
void kelx_stream_seek(kelx_stream* stream, uint64_t position)
{
    if (stream)
        stream->position = position;
}

uint64_t kelx_stream_position(const kelx_stream* stream) { return stream ? stream->position : 0; }
uint64_t kelx_stream_size(const kelx_stream* stream) { return stream ? stream->size : 0; }
void kelx_stream_close(kelx_stream* stream) { delete stream; }

// Opens and extracts in one call, without a reader handle for the caller to close.
int kelx_extract(const char* container, const char* folder, kelx_progress_fn progress, void* user, int make_parents,
                 unsigned threads, kelx_error** error)
{
    return call(error, [&] {
        if (Outcome checked = needing({{container, "container"}, {folder, "folder"}}); !checked)
            return checked;
        return kelx::library::extractContainer(native(), container, folder, progressOf(progress, user),
                                               make_parents != 0, threads);
    });
}

// Both the entry callback and the summary are optional. The summary is checked before the listing
// starts, so a wrong struct_size is refused before the callback has been called.
int kelx_list(const char* container, kelx_entry_fn entry, void* user, kelx_summary* summary, kelx_error** error)
{
    return call(error, [&] {
        if (Outcome checked = needing({{container, "container"}}); !checked)
            return checked;
        if (summary) {
            if (Outcome checked = fillable(summary, "summary"); !checked)
                return checked;
        }
        kelx::ContainerSummary found;
        const std::function<void(const ArchiveEntry&)> tell = [entry, user](const ArchiveEntry& listed) {
            if (!entry)
                return;
            // The stat and the path passed with it are valid during this one callback; a caller
            // that wants them later must copy them.
            const kelx_stat stat = statOf(listed);
            if (entry(listed.path.c_str(), &stat, user) != 0)
                throw Cancelled{};
        };
        // Filled as far as the records were read, whatever the listing came to.
        struct Fill {
            // The destructor does the filling so that it happens on a normal return, on a failure
            // and when Cancelled unwinds the listing. `found` must be declared before this object:
            // locals are destroyed in reverse order, so it is still alive when it is read here.
            kelx_summary* into;
            const kelx::ContainerSummary& from;
            ~Fill()
            {
                if (into) {
                    // The size given first is a placeholder for the field order; fill() replaces
                    // it with the number of bytes written into the caller's structure.
                    fill(into, kelx_summary{sizeof(kelx_summary), from.complete, from.records, from.entryCount,
                                            from.iconSysOffset, from.iconOffset});
                }
            }
        } fill{summary, found};
        return kelx::library::listContainer(native(), container, tell, found);
    });
}

// The folder comes first and the container second, the reverse of kelx_extract. Both are plain
// strings, so the compiler will not notice if they are swapped.
int kelx_create(const char* folder, const char* container, kelx_progress_fn progress, void* user, unsigned threads,
                kelx_error** error)
{
    return call(error, [&] {
        if (Outcome checked = needing({{folder, "folder"}, {container, "container"}}); !checked)
            return checked;
        return kelx::library::createContainer(native(), folder, container, progressOf(progress, user), threads);
    });
}

int kelx_writer_open(kelx_writer** writer, const char* container, kelx_error** error)
{
    return writerOf(writer, container, false, error);
}

int kelx_writer_open_new(kelx_writer** writer, const char* container, kelx_error** error)
{
    return writerOf(writer, container, true, error);
}

int kelx_writer_add_folder(kelx_writer* writer, const char* path, kelx_error** error)
{
    return call(error, [&] {
        if (Outcome checked = needing({{writer, "writer"}, {path, "path"}}); !checked)
            return checked;
        return writer->writer.addFolder(path);
    });
}

// NULL data with a size of 0 adds an empty file; with a larger size it is refused.
int kelx_writer_add_bytes(kelx_writer* writer, const char* path, const void* data, size_t size, kelx_error** error)
{
    return call(error, [&] {
        if (Outcome checked = needing({{writer, "writer"}, {path, "path"}}); !checked)
            return checked;
        if (Outcome checked = bytesGiven(data, size, "data"); !checked)
            return checked;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        return writer->writer.addFile(path, std::span<const std::uint8_t>(bytes, size));
    });
}

int kelx_writer_add_file(kelx_writer* writer, const char* path, const char* source, kelx_error** error)
{
    return call(error, [&] {
        if (Outcome checked = needing({{writer, "writer"}, {path, "path"}, {source, "source"}}); !checked)
            return checked;
        return writer->writer.addFileFrom(path, source);
    });
}

// The reader must be open for this call, and it is passed on as it is, so an index outside its
// entries is left for addEntryOf to answer.
int kelx_writer_add_entry(kelx_writer* writer, const char* path, const kelx_reader* reader, size_t index,
                          kelx_error** error)
{
    return call(error, [&] {
        if (Outcome checked = needing({{writer, "writer"}, {path, "path"}, {reader, "reader"}}); !checked)
            return checked;
        return writer->writer.addEntryOf(path, reader->reader, index);
    });
}

int kelx_writer_add_tree(kelx_writer* writer, const char* path, const char* source, kelx_error** error)
{
    return call(error, [&] {
        if (Outcome checked = needing({{writer, "writer"}, {path, "path"}, {source, "source"}}); !checked)
            return checked;
        return writer->writer.addTree(path, source);
    });
}

// Asks for the container to be completed and reports the outcome. The handle is not freed here,
// whether this succeeds or fails, so kelx_writer_close is still due.
int kelx_writer_finish(kelx_writer* writer, kelx_progress_fn progress, void* user, kelx_error** error)
{
    return call(error, [&] {
        if (Outcome checked = needing({{writer, "writer"}}); !checked)
            return checked;
        return writer->writer.finish(progressOf(progress, user));
    });
}

// Returns nothing, so a failure to complete the container can be learned only from
// kelx_writer_finish. NULL is accepted.
void kelx_writer_close(kelx_writer* writer) { delete writer; }

}  // extern "C"

// Sources and sinks: readers on the caller's calls, writers to a descriptor or to the
// caller's write, files handed to a writer a part at a time.
namespace {

// What a source or sink is called where the caller gives it no name.
std::string calledOr(const char* name, const char* otherwise) { return name && *name ? name : otherwise; }

}  // namespace

extern "C" {

// The one `user` pointer is given to the read, seek and size calls and to the progress callback
// alike, so it must suit all four.
int kelx_reader_open_source(kelx_reader** reader, kelx_read_fn read, kelx_seek_fn seek, kelx_size_fn size,
                            kelx_progress_fn progress, void* user, const char* name, kelx_error** error)
{
    return made(reader, "reader", error, [&](kelx_reader& made) {
        // Only `read` is required here; `seek` and `size` are passed on as given, NULL included.
        // The cast is needed because a function pointer does not convert to const void* by itself.
        if (Outcome checked = needing({{reinterpret_cast<const void*>(read), "read"}}); !checked)
            return checked;
        const kelx::library::SourceCalls calls{read, seek, size, user};
        return made.reader.openSource(calls, calledOr(name, "<source>"), progressOf(progress, user));
    });
}

int kelx_writer_open_handle(kelx_writer** writer, intptr_t handle, const char* name, kelx_error** error)
{
    return made(writer, "writer", error, [&](kelx_writer& made) {
        kelx::FileSystem& fs = native();
        const std::string called = calledOr(name, "<handle>");
        // What the handle is, where the system can tell (a Windows pipe it cannot): a
        // folder is no place for a container, and a file is never packed into itself.
        kelx::FileInfo info;
        const bool described = fs.describe(static_cast<kelx::Handle>(handle), info);
        // `info` is used only if describe() succeeded, since otherwise it holds just its defaults.
        // The refusal is built by hand to carry the kind as well as the text, so a C caller can
        // recognise it through kelx_error_kind without comparing messages.
        if (described && info.kind == kelx::EntryKind::folder) {
            Outcome refused = coded(KELX_WRITE_FAILED, called);
            refused.systemMessage = kelx::folderNotContainer;
            refused.kind = kelx::FailureKind::folderNotContainer;
            return refused;
        }
        // The file's identity is passed on only for a handle described as a file. For other kinds,
        // or where the system could not tell, an empty identity is given, as there is no file to
        // compare sources with.
        return made.writer.openOn(fs, std::make_unique<kelx::FileSink>(fs, static_cast<kelx::Handle>(handle)),
                                  described && info.kind == kelx::EntryKind::file ? info.id : kelx::FileIdentity{},
                                  called);
    });
}

int kelx_writer_open_sink(kelx_writer** writer, kelx_write_fn write, void* user, const char* name, kelx_error** error)
{
    return made(writer, "writer", error, [&](kelx_writer& made) {
        if (Outcome checked = needing({{reinterpret_cast<const void*>(write), "write"}}); !checked)
            return checked;
        // The empty identity says that no file is known behind the caller's write function, so
        // none can be recognised as the container itself.
        return made.writer.openOn(native(), kelx::library::callerSink(write, user), {}, calledOr(name, "<sink>"));
    });
}

// Starts a file whose contents come in parts through kelx_writer_write and are closed with
// kelx_writer_end_file. The full size is declared here, before the first part.
int kelx_writer_begin_file(kelx_writer* writer, const char* path, uint64_t size, kelx_error** error)
{
    return call(error, [&] {
        if (Outcome checked = needing({{writer, "writer"}, {path, "path"}}); !checked)
            return checked;
        return writer->writer.beginFile(path, size);
    });
}

int kelx_writer_write(kelx_writer* writer, const void* data, size_t size, kelx_error** error)
{
    return call(error, [&] {
        if (Outcome checked = needing({{writer, "writer"}}); !checked)
            return checked;
        if (Outcome checked = bytesGiven(data, size, "data"); !checked)
            return checked;
        // The size is forced to 0 when there is no data, so the span never claims bytes behind a
        // NULL pointer. Such a call passes an empty part on to the writer.
        return writer->writer.write({static_cast<const std::uint8_t*>(data), data ? size : 0});
    });
}

int kelx_writer_end_file(kelx_writer* writer, kelx_error** error)
{
    return call(error, [&] {
        if (Outcome checked = needing({{writer, "writer"}}); !checked)
            return checked;
        return writer->writer.endFile();
    });
}

int kelx_writer_add_source(kelx_writer* writer, const char* path, uint64_t size, kelx_read_fn read, void* user,
                           kelx_error** error)
{
    return call(error, [&] {
        if (Outcome checked =
                needing({{writer, "writer"}, {path, "path"}, {reinterpret_cast<const void*>(read), "read"}});
            !checked)
            return checked;
        return writer->writer.addFileRead(path, size, [read, user](std::span<std::uint8_t> into, std::size_t& count) {
            // Zeroed before the caller's function runs, so one that returns without setting the
            // count reports no bytes instead of a leftover value.
            count = 0;
            // The C function answers 0 for success, while the library expects true, hence the
            // comparison. A non-zero answer is a failed read here, not a cancellation as it is for
            // the progress callback.
            return read(into.data(), into.size(), &count, user) == 0;
        });
    });
}

}  // extern "C"
