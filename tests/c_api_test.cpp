// The C interface as a careless caller meets it: what it is given is checked, never
// taken on trust, and every failure comes back as a code with its reason. The suite
// runs under AddressSanitizer too (scripts/test -DKELX_SANITIZE=ON), where a read
// or write out of bounds, or an error leaked, fails it.
#include "kelx/c.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <functional>
#include <stdexcept>
#include <string>

#include "tests/support.h"

namespace kelx {
namespace {

using namespace test;

// Entries of the worked example, in container order.
constexpr std::size_t xbinIndex = 3;
constexpr std::size_t subIndex = 2;

// Closes whatever a test has opened, also when a failed ASSERT leaves the test early. A member
// still null is harmless, because the close calls accept NULL, and a test that closes a handle
// itself must set its member to null first.
struct Opened {
    kelx_reader* reader = nullptr;
    kelx_writer* writer = nullptr;
    kelx_stream* stream = nullptr;
    ~Opened()
    {
        kelx_stream_close(stream);
        kelx_writer_close(writer);
        kelx_reader_close(reader);
    }
};

// A container whose listing fails partway still gives what came before the failure:
// the entries kel-x l lists, whole files read in full, and the file cut inside its
// contents extracted with its whole chunks, as kel-x x leaves it.
TEST(CInterface, APartialReaderHoldsWhatCameBeforeTheFailure)
{
    // Contents of 10000 bytes that do not repeat in a simple way, so that a wrong or misplaced
    // piece shows in the comparison with the extracted file.
    const Bytes big = randomBytes(10000, 7);
    const Bytes whole = ContainerBuilder().file("a.txt", Bytes{'h', 'i'}).file("big.bin", big).folder("sub")
                            .file("x", Bytes{'x'}).end().end().bytes();
    // Header, record of a.txt, its 2 bytes, then the record of big.bin: 24 + 56 + 2 + 56 = 138.
    // The cut case therefore keeps 138 + 9000 bytes, which leaves 9000 of the 10000 bytes of
    // big.bin.
    const std::size_t bigAt = 24 + 56 + 2 + 56;  // big.bin's contents
    struct Case {
        const char* label;
        Bytes bytes;
        int code;
        std::size_t entries;     // 0: no reader is made
        std::size_t bigKept;     // what extraction keeps of big.bin
    };
    // Dropping the last 56 bytes takes away just the top end record, so all 4 entries survive. In
    // the cut case the 9000 bytes present yield 8192, the part that fills whole chunks. The record
    // named ".." comes after big.bin is complete, so big.bin is kept in full while only 2 entries
    // count.
    const Case cases[] = {
        {"whole", whole, KELX_OK, 4, big.size()},
        {"no top end record", prefix(whole, whole.size() - 56), KELX_CORRUPTED, 4, big.size()},
        {"cut inside big.bin", prefix(whole, bigAt + 9000), KELX_READ_FAILED, 2, 8192},
        {"a later record unusable",
         ContainerBuilder().file("a.txt", Bytes{'h', 'i'}).file("big.bin", big).record("..", 1, 0).raw({'!'}).end()
             .bytes(),
         KELX_CORRUPTED, 2, big.size()},
        {"cut in the header", prefix(whole, 10), KELX_READ_FAILED, 0, 0},
        {"not a container", Bytes(100, 'P'), KELX_UNKNOWN_FORMAT, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        writeFile(dir / "c.kel", c.bytes);
        kelx_reader* reader = nullptr;
        kelx_error* error = nullptr;
        const int code = kelx_reader_open_partial(&reader, (dir / "c.kel").string().c_str(), &error);
        EXPECT_EQ(code, c.code);
        // The error is set exactly when the code is a failure, even in the cases where a reader is
        // handed out along with it.
        EXPECT_EQ(error != nullptr, c.code != KELX_OK);
        kelx_error_free(error);
        // A failing code does not mean there is no reader: the partial open gives one as soon as
        // some entry was read. A caller has to look at the pointer as well as the code, and close
        // the reader in either case.
        ASSERT_EQ(reader != nullptr, c.entries > 0);
        if (!reader)
            continue;
        EXPECT_EQ(kelx_reader_count(reader), c.entries);
        char two[2];
        std::size_t count = 0;
        // Entry 0 is a.txt in every case that gets this far, and its 2 bytes lie before each of
        // the cuts, so this read succeeds whatever happened later in the container.
        EXPECT_EQ(kelx_reader_read(reader, 0, 0, two, 2, &count, nullptr), KELX_OK);
        EXPECT_EQ(count, 2u);
        const std::string into = (dir / "out").string();
        // The chooser answers 1 for the one entry to extract and 0 for the rest. The result of the
        // extraction is ignored on purpose, as what counts here is the bytes left on disk.
        const auto onlyBig = [](const char* path, int, void*) { return std::strcmp(path, "big.bin") == 0 ? 1 : 0; };
        (void)kelx_reader_extract(reader, into.c_str(), onlyBig, nullptr, nullptr, nullptr, 1, nullptr);
        // For the cut container this compares with the first 8192 bytes, so both a file that was
        // removed and one that kept the odd 808 bytes would fail.
        EXPECT_EQ(readFile(dir / "out" / "big.bin"), prefix(big, c.bigKept));
        kelx_reader_close(reader);
    }
}

// Each careless call against its code and the reason it gives, over the worked
// example on disk (a reader, a stream and a writer open on it).
TEST(CInterface, CarelessCallsFailWithTheirCodeAndSaySo)
{
    const Example example;
    TempDir dir;
    const Bytes bytes = example.container();
    writeFile(dir / "save.kel", bytes);
    example.writeTree(dir / "save");
    const std::string container = (dir / "save.kel").string(), tree = (dir / "save").string(),
                      out = (dir / "out.kel").string(), into = (dir / "into").string();
    // Declared after `dir`, so it is destroyed before it: the handles are closed while the folder
    // still stands.
    Opened open;
    ASSERT_EQ(kelx_reader_open(&open.reader, container.c_str(), nullptr), KELX_OK);
    ASSERT_EQ(kelx_stream_open(&open.stream, open.reader, xbinIndex, nullptr), KELX_OK);
    ASSERT_EQ(kelx_writer_open(&open.writer, out.c_str(), nullptr), KELX_OK);
    kelx_reader* const r = open.reader;
    kelx_writer* const w = open.writer;
    kelx_stream* const s = open.stream;
    // Targets for the open calls that are meant to fail. They start null and are checked after
    // each case, so a call that failed and still stored a handle would be noticed.
    kelx_reader* madeReader = nullptr;
    kelx_writer* madeWriter = nullptr;
    kelx_stream* madeStream = nullptr;
    char buffer[16];
    std::size_t count = 0;
    kelx_stat stat{};
    // The size given covers only the struct_size member itself, which leaves no room for any
    // result.
    kelx_stat cut{};  // allots less than 3.0's structure
    cut.struct_size = sizeof(std::size_t);
    kelx_summary summary{};
    summary.struct_size = 4;

    struct Case {
        const char* label;
        // Failing cases are called twice, once with a place for the error and once with NULL, so
        // such a call must give the same answer when it is repeated.
        std::function<int(kelx_error**)> call;
        // Failures are negative. Other values are successes, among them the 1 with which
        // kelx_reader_find says that the path was found.
        int code;
        // Compared only for failures; the cases that succeed leave it empty.
        std::string reason;
    };
    const std::string noSuchEntry = "no entry 99: the container holds 4";
    // The cases run in order against one reader, one stream and one writer, so whatever a call
    // wrongly added to the writer would still be there at the end. A zero size makes a NULL
    // pointer acceptable, while a NULL with a size is refused. Reading at position 2^64 - 1 must
    // succeed: adding the 4 bytes asked for to that position would wrap round to 3, so a bounds
    // check made by such a sum would let the read through to the wrong place.
    const Case cases[] = {
        {"reader_open: no place for the reader",
         [&](kelx_error** e) { return kelx_reader_open(nullptr, container.c_str(), e); }, KELX_BAD_ARGUMENT,
         "reader is NULL"},
        {"reader_open: no path", [&](kelx_error** e) { return kelx_reader_open(&madeReader, nullptr, e); },
         KELX_BAD_ARGUMENT, "path is NULL"},
        {"reader_open_progress: no place",
         [&](kelx_error** e) { return kelx_reader_open_progress(nullptr, container.c_str(), nullptr, nullptr, e); },
         KELX_BAD_ARGUMENT, "reader is NULL"},
        {"reader_open_partial: no place",
         [&](kelx_error** e) { return kelx_reader_open_partial(nullptr, container.c_str(), e); }, KELX_BAD_ARGUMENT,
         "reader is NULL"},
        {"reader_open_partial: no path", [&](kelx_error** e) { return kelx_reader_open_partial(&madeReader, nullptr, e); },
         KELX_BAD_ARGUMENT, "path is NULL"},
        {"reader_open_memory: no place",
         [&](kelx_error** e) { return kelx_reader_open_memory(nullptr, bytes.data(), bytes.size(), 1, e); },
         KELX_BAD_ARGUMENT, "reader is NULL"},
        {"reader_open_memory: NULL data with a size",
         [&](kelx_error** e) { return kelx_reader_open_memory(&madeReader, nullptr, 10, 0, e); }, KELX_BAD_ARGUMENT,
         "data is NULL, with a size of 10"},
        {"reader_open_memory: no bytes at all",
         [&](kelx_error** e) { return kelx_reader_open_memory(&madeReader, nullptr, 0, 1, e); }, KELX_READ_FAILED,
         "shorter than the 24-byte header"},
        {"reader_open_handle: no place",
         [&](kelx_error** e) { return kelx_reader_open_handle(nullptr, 0, "stdin", e); }, KELX_BAD_ARGUMENT,
         "reader is NULL"},
        {"reader_stat: an index past the end",
         [&](kelx_error** e) {
             // The size is set so that the index is the one thing left to refuse; with struct_size
             // still 0 the structure would be too small as well.
             stat.struct_size = sizeof stat;
             return kelx_reader_stat(r, 99, &stat, e);
         },
         KELX_BAD_ARGUMENT, noSuchEntry},
        {"reader_stat: no structure", [&](kelx_error** e) { return kelx_reader_stat(r, 0, nullptr, e); },
         KELX_BAD_ARGUMENT, "stat is NULL"},
        {"reader_stat: a structure too small", [&](kelx_error** e) { return kelx_reader_stat(r, 0, &cut, e); },
         KELX_BAD_ARGUMENT,
         "stat->struct_size is " + std::to_string(sizeof(std::size_t)) + ", less than the " +
             std::to_string(sizeof(kelx_stat)) + " bytes it holds"},
        {"reader_stat: no reader", [&](kelx_error** e) { return kelx_reader_stat(nullptr, 0, &stat, e); },
         KELX_BAD_ARGUMENT, "reader is NULL"},
        {"reader_find: no reader", [&](kelx_error** e) { return kelx_reader_find(nullptr, "a.ico", nullptr, e); },
         KELX_BAD_ARGUMENT, "reader is NULL"},
        {"reader_find: no path", [&](kelx_error** e) { return kelx_reader_find(r, nullptr, nullptr, e); },
         KELX_BAD_ARGUMENT, "path is NULL"},
        {"reader_find: no place for the index, which it may do without",
         [&](kelx_error** e) { return kelx_reader_find(r, "sub/x.bin", nullptr, e); }, 1, ""},
        {"reader_read: a folder",
         [&](kelx_error** e) { return kelx_reader_read(r, subIndex, 0, buffer, sizeof buffer, &count, e); },
         KELX_READ_FAILED, "a folder, not a file"},
        {"reader_read: an index past the end",
         [&](kelx_error** e) { return kelx_reader_read(r, 99, 0, buffer, sizeof buffer, &count, e); },
         KELX_BAD_ARGUMENT, noSuchEntry},
        {"reader_read: NULL to read into, with a size",
         [&](kelx_error** e) { return kelx_reader_read(r, xbinIndex, 0, nullptr, 10, &count, e); }, KELX_BAD_ARGUMENT,
         "into is NULL, with a size of 10"},
        {"reader_read: nothing to read into",
         [&](kelx_error** e) { return kelx_reader_read(r, xbinIndex, 0, nullptr, 0, &count, e); }, KELX_OK, ""},
        {"reader_read: no count",
         [&](kelx_error** e) { return kelx_reader_read(r, xbinIndex, 0, buffer, sizeof buffer, nullptr, e); },
         KELX_BAD_ARGUMENT, "count is NULL"},
        {"reader_read: far past the end",
         [&](kelx_error** e) { return kelx_reader_read(r, xbinIndex, ~std::uint64_t{0}, buffer, 4, &count, e); },
         KELX_OK, ""},
        {"reader_verify: no reader", [&](kelx_error** e) { return kelx_reader_verify(nullptr, e); },
         KELX_BAD_ARGUMENT, "reader is NULL"},
        {"reader_extract: no folder",
         [&](kelx_error** e) { return kelx_reader_extract(r, nullptr, nullptr, nullptr, nullptr, nullptr, 0, e); },
         KELX_BAD_ARGUMENT, "folder is NULL"},
        {"stream_open: no place for the stream",
         [&](kelx_error** e) { return kelx_stream_open(nullptr, r, xbinIndex, e); }, KELX_BAD_ARGUMENT,
         "stream is NULL"},
        {"stream_open: no reader", [&](kelx_error** e) { return kelx_stream_open(&madeStream, nullptr, xbinIndex, e); },
         KELX_BAD_ARGUMENT, "reader is NULL"},
        {"stream_open: a folder", [&](kelx_error** e) { return kelx_stream_open(&madeStream, r, subIndex, e); },
         KELX_READ_FAILED, "a folder, not a file"},
        {"stream_open: an index past the end",
         [&](kelx_error** e) { return kelx_stream_open(&madeStream, r, 99, e); }, KELX_BAD_ARGUMENT, noSuchEntry},
        {"stream_read: no stream",
         [&](kelx_error** e) { return kelx_stream_read(nullptr, buffer, sizeof buffer, &count, e); },
         KELX_BAD_ARGUMENT, "stream is NULL"},
        {"stream_read: NULL to read into, with a size",
         [&](kelx_error** e) { return kelx_stream_read(s, nullptr, 5, &count, e); }, KELX_BAD_ARGUMENT,
         "into is NULL, with a size of 5"},
        {"extract: no container",
         [&](kelx_error** e) { return kelx_extract(nullptr, into.c_str(), nullptr, nullptr, 1, 0, e); },
         KELX_BAD_ARGUMENT, "container is NULL"},
        {"list: no container", [&](kelx_error** e) { return kelx_list(nullptr, nullptr, nullptr, nullptr, e); },
         KELX_BAD_ARGUMENT, "container is NULL"},
        {"list: a summary too small",
         [&](kelx_error** e) { return kelx_list(container.c_str(), nullptr, nullptr, &summary, e); },
         KELX_BAD_ARGUMENT,
         "summary->struct_size is 4, less than the " +
             std::to_string(offsetof(kelx_summary, icon_offset) + sizeof(std::uint32_t)) + " bytes it holds"},
        {"create: no folder", [&](kelx_error** e) { return kelx_create(nullptr, out.c_str(), nullptr, nullptr, 0, e); },
         KELX_BAD_ARGUMENT, "folder is NULL"},
        {"create: no container",
         [&](kelx_error** e) { return kelx_create(tree.c_str(), nullptr, nullptr, nullptr, 0, e); }, KELX_BAD_ARGUMENT,
         "container is NULL"},
        {"writer_open: no place for the writer",
         [&](kelx_error** e) { return kelx_writer_open(nullptr, out.c_str(), e); }, KELX_BAD_ARGUMENT, "writer is NULL"},
        {"writer_open: no container", [&](kelx_error** e) { return kelx_writer_open(&madeWriter, nullptr, e); },
         KELX_BAD_ARGUMENT, "container is NULL"},
        {"writer_add_bytes: NULL data with a size",
         [&](kelx_error** e) { return kelx_writer_add_bytes(w, "a", nullptr, 10, e); }, KELX_BAD_ARGUMENT,
         "data is NULL, with a size of 10"},
        {"writer_add_bytes: an empty file",
         [&](kelx_error** e) { return kelx_writer_add_bytes(w, "empty", nullptr, 0, e); }, KELX_OK, ""},
        {"writer_add_bytes: no writer", [&](kelx_error** e) { return kelx_writer_add_bytes(nullptr, "a", "x", 1, e); },
         KELX_BAD_ARGUMENT, "writer is NULL"},
        {"writer_add_folder: no path", [&](kelx_error** e) { return kelx_writer_add_folder(w, nullptr, e); },
         KELX_BAD_ARGUMENT, "path is NULL"},
        {"writer_add_file: no source", [&](kelx_error** e) { return kelx_writer_add_file(w, "b", nullptr, e); },
         KELX_BAD_ARGUMENT, "source is NULL"},
        {"writer_add_entry: a folder", [&](kelx_error** e) { return kelx_writer_add_entry(w, "c", r, subIndex, e); },
         KELX_READ_FAILED, "a folder, not a file"},
        {"writer_add_entry: an index past the end",
         [&](kelx_error** e) { return kelx_writer_add_entry(w, "c", r, 99, e); }, KELX_BAD_ARGUMENT, noSuchEntry},
        {"writer_add_entry: no reader", [&](kelx_error** e) { return kelx_writer_add_entry(w, "c", nullptr, 0, e); },
         KELX_BAD_ARGUMENT, "reader is NULL"},
        {"writer_add_tree: no path", [&](kelx_error** e) { return kelx_writer_add_tree(w, nullptr, tree.c_str(), e); },
         KELX_BAD_ARGUMENT, "path is NULL"},
        {"writer_finish: no writer", [&](kelx_error** e) { return kelx_writer_finish(nullptr, nullptr, nullptr, e); },
         KELX_BAD_ARGUMENT, "writer is NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Fresh for each case, so that an error found afterwards can only come from this call.
        kelx_error* error = nullptr;
        EXPECT_EQ(c.call(&error), c.code);
        // Nothing is made where the call failed.
        EXPECT_EQ(madeReader, nullptr);
        EXPECT_EQ(madeWriter, nullptr);
        EXPECT_EQ(madeStream, nullptr);
        if (c.code < 0) {
            // An ASSERT rather than an EXPECT, because the two checks below read the error.
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(kelx_error_code(error), c.code);
            // The expected reason is a std::string, so this compares the text and not the
            // pointers.
            EXPECT_EQ(kelx_error_reason(error), c.reason);
        } else {
            // This covers the find that answers 1 too: a positive result is no failure and must
            // not leave an error.
            EXPECT_EQ(error, nullptr);
        }
        // Reached with a null error after each success, which the call has to accept.
        kelx_error_free(error);
        // And the call needs no place for its error to fail cleanly.
        if (c.code < 0) {
            // Only failures are repeated. Adding the empty file is a success, so it happens once
            // and the writer is left with a single entry for the checks after the loop.
            EXPECT_EQ(c.call(nullptr), c.code);
        }
    }

    // The file added empty, and nothing of the refused ones, is what the writer holds.
    ASSERT_EQ(kelx_writer_finish(w, nullptr, nullptr, nullptr), KELX_OK);
    // Cleared so that the destructor of `open` does not close the same writer a second time.
    open.writer = nullptr;
    kelx_writer_close(w);
    ASSERT_EQ(kelx_reader_open(&madeReader, out.c_str(), nullptr), KELX_OK);
    // Had any refused call left a folder or a file behind in the writer, the count would be above
    // 1.
    EXPECT_EQ(kelx_reader_count(madeReader), 1u);
    // The length returned leaves out the terminating null: 5 for "empty", which takes 6 of the 16
    // bytes in the buffer.
    EXPECT_EQ(kelx_reader_path(madeReader, 0, buffer, sizeof buffer), 5u);
    EXPECT_STREQ(buffer, "empty");
    kelx_reader_close(madeReader);

    // A folder given where a file is to be read says so, when the file is read.
    ASSERT_EQ(kelx_writer_open(&madeWriter, out.c_str(), nullptr), KELX_OK);
    // Adding the folder as a file succeeds, because the source is not read yet; the failure comes
    // from kelx_writer_finish below.
    ASSERT_EQ(kelx_writer_add_file(madeWriter, "f", tree.c_str(), nullptr), KELX_OK);
    kelx_error* error = nullptr;
    EXPECT_EQ(kelx_writer_finish(madeWriter, nullptr, nullptr, &error), KELX_READ_FAILED);
    // The error names the source on disk, which the caller can act on, and not the entry "f" it
    // was to become.
    EXPECT_STREQ(kelx_error_path(error), tree.c_str());
    EXPECT_STREQ(kelx_error_reason(error), std::strerror(EISDIR));
    kelx_error_free(error);
    // A failed finish does not release the writer, so it still has to be closed.
    kelx_writer_close(madeWriter);

    // Closing nothing does nothing; neither do the calls that cannot fail.
    kelx_reader_close(nullptr);
    kelx_stream_close(nullptr);
    kelx_writer_close(nullptr);
    kelx_stream_seek(nullptr, 5);
    EXPECT_EQ(kelx_reader_count(nullptr), 0u);
    EXPECT_EQ(kelx_reader_path(nullptr, 0, buffer, sizeof buffer), 0u);
    // The buffer held "empty" from the check further up, so an empty string here proves that the
    // call wrote a terminator although it had no reader.
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(kelx_reader_path(r, 99, nullptr, 10), 0u);
    // With no buffer the call still tells the length, whatever size is passed with it: "sub/x.bin"
    // has 9 characters. The index past the end on the line before gives 0 instead.
    EXPECT_EQ(kelx_reader_path(r, xbinIndex, nullptr, 10), 9u);
}

// A structure the library fills gets no byte past what its struct_size allots, and
// says how many it got; one it hands out says its own size.
TEST(CInterface, StructuresAreFilledNoFurtherThanTheirSize)
{
    const Example example;
    TempDir dir;
    writeFile(dir / "save.kel", example.container());
    const std::string container = (dir / "save.kel").string();

    // A later header's kelx_summary, larger than this library's: its tail is left alone.
    struct Later {
        // The library's own structure comes first, so a write past its end lands in `field`, where
        // the fill pattern would show it.
        kelx_summary summary;
        unsigned char field[16];
    } later;
    // Every byte gets a known value that a write of zeros or of a small number would change.
    std::memset(&later, 0xA5, sizeof later);
    // Claims more room than the library's structure needs, as a caller built with a larger one
    // would.
    later.summary.struct_size = sizeof later;
    ASSERT_EQ(kelx_list(container.c_str(), nullptr, nullptr, &later.summary, nullptr), KELX_OK);
    // The size comes back cut down to what was filled, which tells the caller that the members
    // beyond it hold nothing from the library.
    EXPECT_EQ(later.summary.struct_size, sizeof(kelx_summary));
    // The reader shows 4 entries; the 2 others are the records that end "sub" and the top level.
    EXPECT_EQ(later.summary.entry_count, 6u);  // the header's count, records of ends among them
    EXPECT_EQ(later.summary.icon_offset, 1100u);
    for (const unsigned char byte : later.field)
        EXPECT_EQ(byte, 0xA5);

    // Only as far as the last field of 3.0's: the padding after it stays as it was.
    const std::size_t fields = offsetof(kelx_summary, icon_offset) + sizeof(std::uint32_t);
    // A plain byte array, so that the padding has a known value and can be looked at byte by byte
    // afterwards.
    unsigned char raw[sizeof(kelx_summary)];
    std::memset(raw, 0xA5, sizeof raw);
    // struct_size is the first member, so copying the number to the start of the array sets it.
    std::memcpy(raw, &fields, sizeof fields);
    ASSERT_EQ(kelx_list(container.c_str(), nullptr, nullptr, reinterpret_cast<kelx_summary*>(raw), nullptr), KELX_OK);
    std::size_t told = 0;
    std::memcpy(&told, raw, sizeof told);
    // Exactly the size that was allotted comes back, not the full size of the structure.
    EXPECT_EQ(told, fields);
    // Where the structure has no padding, `fields` equals its size and the loop has nothing to
    // check.
    for (std::size_t at = fields; at < sizeof raw; ++at)
        EXPECT_EQ(raw[at], 0xA5) << at;

    kelx_reader* reader = nullptr;
    ASSERT_EQ(kelx_reader_open(&reader, container.c_str(), nullptr), KELX_OK);
    // The same arrangement for kelx_stat: 8 guard bytes follow the structure, and the size claimed
    // includes them.
    struct {
        kelx_stat stat;
        unsigned char field[8];
    } stat;
    std::memset(&stat, 0xA5, sizeof stat);
    stat.stat.struct_size = sizeof stat;
    ASSERT_EQ(kelx_reader_stat(reader, xbinIndex, &stat.stat, nullptr), KELX_OK);
    EXPECT_EQ(stat.stat.struct_size, sizeof(kelx_stat));
    EXPECT_EQ(stat.stat.data_offset, 1312u);
    EXPECT_EQ(stat.stat.size, 10u);
    EXPECT_EQ(stat.stat.folder, 0);
    for (const unsigned char byte : stat.field)
        EXPECT_EQ(byte, 0xA5);
    kelx_reader_close(reader);

    // Has no captures, so that it converts to the plain function pointer the C interface takes.
    // Returning 0 lets the listing go on, so each entry is checked.
    const kelx_entry_fn sized = [](const char*, const kelx_stat* entry, void*) {
        EXPECT_EQ(entry->struct_size, sizeof(kelx_stat));
        return 0;
    };
    EXPECT_EQ(kelx_list(container.c_str(), sized, nullptr, nullptr, nullptr), KELX_OK);
    // Checks the size at each event of an extraction; the 0 it returns keeps the extraction from
    // being cancelled.
    const kelx_progress_fn told2 = [](const kelx_event* event, void*) {
        EXPECT_EQ(event->struct_size, sizeof(kelx_event));
        return 0;
    };
    const std::string into = (dir / "out").string();
    EXPECT_EQ(kelx_extract(container.c_str(), into.c_str(), told2, nullptr, 1, 0, nullptr), KELX_OK);
}

// An error left by an earlier failure is freed when the next one fails, so that a
// loop of failures holds one error, the latest (the leak checker would see another),
// and success leaves it as it was.
TEST(CInterface, AnErrorAlreadySetIsFreedByTheNextFailure)
{
    TempDir dir;
    kelx_error* error = nullptr;
    kelx_reader* reader = nullptr;
    // The error is deliberately not freed between the rounds: each failing call receives the
    // previous error through the pointer and has to release it before storing its own.
    for (const char* missing : {"one.kel", "two.kel", "three.kel"}) {
        const std::string path = (dir / missing).string();
        EXPECT_EQ(kelx_reader_open(&reader, path.c_str(), &error), KELX_READ_FAILED);
        ASSERT_NE(error, nullptr);
        // The path is that of the latest failure, so the error was replaced and not merely kept
        // from the first round.
        EXPECT_EQ(kelx_error_path(error), path);
    }
    writeFile(dir / "save.kel", Example().container());
    const std::string path = (dir / "save.kel").string();
    // Called with the error of three.kel still set. Since a success does not clear it, a caller
    // must judge by the code returned and not by whether the error is null.
    ASSERT_EQ(kelx_reader_open(&reader, path.c_str(), &error), KELX_OK);
    EXPECT_EQ(kelx_error_path(error), (dir / "three.kel").string());
    kelx_reader_close(reader);
    // One call is enough after three failures, as only the last error is still held.
    kelx_error_free(error);
}

// A writer given a reader's entries keeps what it needs of them, however the reader
// was opened: the reader is closed and what it read goes (memory it borrowed is
// scribbled over and freed, a file is replaced) before the container is written.
TEST(CInterface, AWriterKeepsWhatItNeedsOfAReadersEntries)
{
    const Example example;
    const Bytes bytes = example.container();
    // The ways a reader can get its bytes: a file by name, an open descriptor, memory it copies,
    // and memory it only refers to.
    enum class From { path, handle, copied, borrowed };
    for (const From how : {From::path, From::handle, From::copied, From::borrowed}) {
        SCOPED_TRACE(static_cast<int>(how));
        TempDir dir;
        writeFile(dir / "old.kel", bytes);
        const std::string old = (dir / "old.kel").string(), made = (dir / "new.kel").string();
        // Allocated in each round, though only the two memory cases read from it, so that the
        // steps after the reader is closed are the same for all four.
        auto* memory = static_cast<unsigned char*>(std::malloc(bytes.size()));
        ASSERT_NE(memory, nullptr);
        std::memcpy(memory, bytes.data(), bytes.size());
        kelx_reader* reader = nullptr;
        const int descriptor = ::open(old.c_str(), O_RDONLY);
        ASSERT_GE(descriptor, 0);
        // The fourth argument of the memory call asks for a copy: 1 for From::copied and 0 for
        // From::borrowed. The descriptor is closed right after this, before any entry is read
        // through the reader, so the reader must not depend on the caller keeping it open.
        const int opened = how == From::path     ? kelx_reader_open(&reader, old.c_str(), nullptr)
                           : how == From::handle ? kelx_reader_open_handle(&reader, descriptor, "old", nullptr)
                                                   : kelx_reader_open_memory(&reader, memory, bytes.size(),
                                                                             how == From::copied, nullptr);
        ASSERT_EQ(opened, KELX_OK);
        ::close(descriptor);
        kelx_writer* writer = nullptr;
        ASSERT_EQ(kelx_writer_open(&writer, made.c_str(), nullptr), KELX_OK);
        // Entries go over in container order with their full paths, folders included, since only
        // the same order can give the same bytes at the end.
        for (std::size_t i = 0; i < kelx_reader_count(reader); ++i) {
            char path[64];
            kelx_reader_path(reader, i, path, sizeof path);
            kelx_stat stat{};
            // Must be set before the call, which otherwise refuses the structure as too small.
            stat.struct_size = sizeof stat;
            ASSERT_EQ(kelx_reader_stat(reader, i, &stat, nullptr), KELX_OK);
            // A folder has no contents to take from the reader, and kelx_writer_add_entry refuses
            // one, so it is added by its path alone.
            ASSERT_EQ(stat.folder ? kelx_writer_add_folder(writer, path, nullptr)
                                  : kelx_writer_add_entry(writer, path, reader, i, nullptr),
                      KELX_OK);
        }
        // From here on the writer is on its own: the contents have not been written to the new
        // container yet, and the reader they came from is gone.
        kelx_reader_close(reader);
        // Through volatile, so that the compiler keeps the stores before the free.
        for (volatile unsigned char* at = memory; at != memory + bytes.size(); ++at)
            *at = 'Z';
        std::free(memory);
        // A valid container with other contents takes over the name old.kel. A writer that opened
        // the file by its name again would read this one, while one that kept the first file open
        // still reaches the old contents after the rename.
        writeFile(dir / "other.kel", ContainerBuilder().file("x", Bytes(2000, 'Z')).end().bytes());
        fs::rename(dir / "other.kel", dir / "old.kel");

        kelx_error* error = nullptr;
        // The reason is only evaluated when the assertion fails, so the null error of a success is
        // not read.
        ASSERT_EQ(kelx_writer_finish(writer, nullptr, nullptr, &error), KELX_OK) << kelx_error_reason(error);
        kelx_writer_close(writer);
        // Equality of the whole file covers contents, order and records together, and any 'Z'
        // taken from the scribbled memory or from the replacement would break it.
        EXPECT_EQ(readFile(dir / "new.kel"), bytes);
    }
}

// The threads that may be had from this process now.
std::size_t threadsNow()
{
    // Linux lists each thread of the process as a folder under /proc/self/task, so counting those
    // folders also finds threads the library started itself.
    std::size_t count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return 0;
    // Adds 1 for each name that does not begin with a dot, which leaves out "." and ".."; the
    // threads are named by number.
    while (const dirent* entry = ::readdir(tasks))
        count += entry->d_name[0] != '.';
    ::closedir(tasks);
    return count;
}

// Only a callback's request to stop is a cancellation: something else thrown through
// the library is its own failure, said as such. And `threads` is capped as the
// program caps it: a thousand asked for start no more than KELX_MAX_THREADS.
TEST(CInterface, OnlyACallbackStopsAndThreadsAreCapped)
{
    const Example example;
    TempDir dir;
    example.writeTree(dir / "save");
    fs::create_directories(dir / "save/many");
    // With 300 small files there is work to share out and there are many events, each of which is
    // a chance to count the threads.
    for (int i = 0; i < 300; ++i)
        writeFile(dir / "save/many" / std::to_string(i), std::string_view("x"));
    const std::string tree = (dir / "save").string(), container = (dir / "save.kel").string(),
                      into = (dir / "out").string();

    // `before` is measured when the object is made, so a new one is needed for each run, made
    // before the library is called.
    struct Seen {
        std::size_t before = threadsNow();
        std::size_t most = 0;
    };
    const kelx_progress_fn counting = [](const kelx_event*, void* user) {
        auto& seen = *static_cast<Seen*>(user);
        // Threads are counted only when an event arrives, so this is the highest number seen and
        // not necessarily the true peak.
        seen.most = std::max(seen.most, threadsNow());
        return 0;
    };
    // Packing has to come first, because it makes the container that the second round extracts.
    for (const bool packing : {true, false}) {
        SCOPED_TRACE(packing ? "packing" : "extracting");
        Seen seen;
        const int code = packing ? kelx_create(tree.c_str(), container.c_str(), counting, &seen, 1000, nullptr)
                                 : kelx_extract(container.c_str(), into.c_str(), counting, &seen, 1, 1000, nullptr);
        EXPECT_EQ(code, KELX_OK);
        // Shows that threads were really started; without this check a library that ignored the
        // request would pass the limit below.
        EXPECT_GT(seen.most, seen.before);
        // The threads already there are allowed for, so the limit applies to those added during
        // the call.
        EXPECT_LE(seen.most, seen.before + KELX_MAX_THREADS);
    }

    const kelx_progress_fn stopping = [](const kelx_event*, void*) { return 1; };
    // The return type is written out because the body only throws: it would otherwise be deduced
    // as void, and the lambda would not convert to the callback type.
    const kelx_progress_fn throwing = [](const kelx_event*, void*) -> int { throw std::logic_error("not expected"); };
    const struct {
        kelx_progress_fn progress;
        int code;
        const char* reason;
    } cases[] = {{stopping, KELX_CANCELLED, ""}, {throwing, KELX_INTERNAL, "not expected"}};
    // A callback that returns 1 gives KELX_CANCELLED with no reason. One that throws gives
    // KELX_INTERNAL with the exception's own text, so the exception has to be caught inside the
    // library and turned into a code.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        kelx_error* error = nullptr;
        EXPECT_EQ(kelx_create(tree.c_str(), container.c_str(), c.progress, nullptr, 1, &error), c.code);
        ASSERT_NE(error, nullptr);
        // The message belongs to the code and is the same for each such failure, while the reason
        // below it is particular to this one.
        EXPECT_STREQ(kelx_message(kelx_error_code(error)), c.code == KELX_CANCELLED ? "cancelled" : "internal error");
        EXPECT_STREQ(kelx_error_reason(error), c.reason);
        kelx_error_free(error);
    }
}

}  // namespace
}  // namespace kelx
