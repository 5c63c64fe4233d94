// What the library takes in and gives out beyond files and memory, what it tells of
// the work and what it holds meanwhile: readers on the caller's calls, writers to a
// descriptor or a callback, files handed over a part at a time, the progress of every
// file, containers past 2 GiB on every build (the 32-bit one too: scripts/m32), and a
// reader's memory an entry.
#include "kelx/kelx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <malloc.h>
#include <memory>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "container/format.h"
#include "tests/support.h"

namespace kelx {
namespace {

using namespace test;

// The heap in use, as glibc counts it.
std::size_t heapInUse()
{
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A progress event as a test keeps it.
struct Told {
    ProgressEvent::Kind kind;
    std::string entry;
    std::uint64_t done, total, containerDone, containerTotal;
};

ProgressCallback keepIn(std::vector<Told>& told)
{
    return [&told](const ProgressEvent& event) {
        told.push_back({event.kind, std::string(event.entry), event.done, event.total, event.containerDone,
                        event.containerTotal});
    };
}

// Every file of `sizes` (by its path below the top) is told once, with its size, and
// its bytes after it: by one transfer at least, none more than 8 MiB past the one
// before, the last of them the whole file. Where `container` is not 0, every transfer
// tells how far through a container of that size the run is, never going back.
void expectEveryFileTold(const std::vector<Told>& told, const std::map<std::string, std::uint64_t>& sizes,
                         std::uint64_t container)
{
    constexpr std::uint64_t step = 8 << 20;
    std::map<std::string, int> times;
    std::uint64_t through = 0;
    for (std::size_t i = 0; i < told.size(); ++i) {
        if (told[i].kind == ProgressEvent::Kind::transfer) {
            EXPECT_EQ(told[i].containerTotal, container);
            EXPECT_GE(told[i].containerDone, through);
            EXPECT_LE(told[i].containerDone, container);
            through = told[i].containerDone;
        }
        if (told[i].kind != ProgressEvent::Kind::file)
            continue;
        const std::string& entry = told[i].entry;
        SCOPED_TRACE(entry);
        ++times[entry];
        ASSERT_TRUE(sizes.count(entry));
        const std::uint64_t size = sizes.at(entry);
        EXPECT_EQ(told[i].total, size);
        std::uint64_t done = 0;
        int transfers = 0;
        for (std::size_t j = i + 1; j < told.size() && told[j].kind == ProgressEvent::Kind::transfer; ++j, ++transfers) {
            EXPECT_EQ(told[j].total, size);
            EXPECT_LE(told[j].done - done, step);
            done = told[j].done;
        }
        EXPECT_GE(transfers, 1);
        EXPECT_EQ(done, size);
    }
    for (const auto& [entry, size] : sizes)
        EXPECT_EQ(times[entry], 1) << entry;
}

// Files of every small size (none, 3,000, 4,096 and 65,536 bytes), and one past 8 MiB,
// in two folders, with their sizes by path below the top.
std::map<std::string, std::uint64_t> writeSmallFiles(const fs::path& top)
{
    std::map<std::string, std::uint64_t> sizes;
    const std::pair<int, std::uint64_t> kinds[] = {{300, 3000}, {40, 0}, {40, 4096}, {20, 65536}, {1, 9u << 20}};
    int made = 0;
    for (const auto& [count, size] : kinds) {
        for (int i = 0; i < count; ++i, ++made) {
            std::string entry = made % 2 ? "odd/" : "even/";
            entry += std::to_string(made);
            fs::create_directories((top / entry).parent_path());
            writeFile(top / entry, randomBytes(static_cast<std::size_t>(size), static_cast<std::uint32_t>(made)));
            sizes[entry] = size;
        }
    }
    return sizes;
}

// A container of 2.5 GB that takes no space: `big.bin`, zeros but for one byte past
// 2 GiB, then `after.txt`, whose contents begin past 2 GiB too. Sparse, so that a
// build whose offsets stop at 31 bits shows it in a moment.
constexpr std::uint64_t bigSize = 2'500'000'000;
constexpr std::uint64_t markAt = (std::uint64_t{1} << 31) + 7;  // within big.bin's contents

bool writeLargeContainer(const fs::path& path)
{
    const Bytes head = ContainerBuilder(3).record("big.bin", static_cast<std::uint32_t>(bigSize), 0).bytes();
    const Bytes tail = ContainerBuilder().file("after.txt", {'h', 'e', 'l', 'l', 'o'}).end().bytes();
    writeFile(path, head);
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(head.size() + markAt));
    out.put('M');
    // The builder's own header leads `tail`: only its records are wanted.
    out.seekp(static_cast<std::streamoff>(head.size() + bigSize));
    out.write(reinterpret_cast<const char*>(tail.data() + headerSize),
              static_cast<std::streamsize>(tail.size() - headerSize));
    out.close();
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_blocks) * 512 < (64u << 20);
}

// Packing and extracting many small files, as 8 threads and one do them: a file's event
// carries its size, and its bytes are told once at least, however few; extraction
// tells how far through the container it is.
TEST(Progress, EveryFileIsToldWithItsSizeAndItsBytes)
{
    TempDir dir;
    const std::map<std::string, std::uint64_t> sizes = writeSmallFiles(dir / "save");
    for (const unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        std::vector<Told> packed;
        createContainer(dir / "save", dir / "save.kel", keepIn(packed), threads);
        {
            SCOPED_TRACE("packing");
            // A folder packed as it is walked has no size known before it is done.
            expectEveryFileTold(packed, sizes, 0);
        }
        std::vector<Told> extracted;
        extractContainer(dir / "save.kel", dir / "out", keepIn(extracted), true, threads);
        SCOPED_TRACE("extracting");
        expectEveryFileTold(extracted, sizes, fs::file_size(dir / "save.kel"));
        EXPECT_EQ(extracted.back().containerDone, fs::file_size(dir / "save.kel") - 2 * recordSize);
    }
}

// Handles of the C interface, closed when they go.
struct CloseReader {
    void operator()(kelx_reader* reader) const { kelx_reader_close(reader); }
};
struct CloseWriter {
    void operator()(kelx_writer* writer) const { kelx_writer_close(writer); }
};
struct CloseStream {
    void operator()(kelx_stream* stream) const { kelx_stream_close(stream); }
};
struct FreeError {
    void operator()(kelx_error* error) const { kelx_error_free(error); }
};
using Reader = std::unique_ptr<kelx_reader, CloseReader>;
using Writer = std::unique_ptr<kelx_writer, CloseWriter>;
using Stream = std::unique_ptr<kelx_stream, CloseStream>;

// A failed call's code and reason, the error freed.
struct Failed {
    int code;
    std::string reason;
};
template <typename Call>
Failed failing(Call call)
{
    kelx_error* error = nullptr;
    const int code = call(&error);
    const std::unique_ptr<kelx_error, FreeError> held(error);
    return {code, error ? kelx_error_reason(error) : ""};
}

// Bytes the test holds, given through the caller's calls as a file or a pipe would
// give them, counting what was asked of it.
struct Source {
    Bytes bytes;
    std::uint64_t at = 0;
    std::size_t reads = 0;
    std::size_t seeks = 0;
    std::uint64_t given = 0;
    bool failRead = false;

    static int read(void* into, size_t size, size_t* count, void* user)
    {
        auto& source = *static_cast<Source*>(user);
        if (source.failRead)
            return 1;
        ++source.reads;
        *count = static_cast<std::size_t>(std::min<std::uint64_t>(size, source.bytes.size() - std::min<std::uint64_t>(source.at, source.bytes.size())));
        std::memcpy(into, source.bytes.data() + source.at, *count);
        source.at += *count;
        source.given += *count;
        return 0;
    }
    static int seek(uint64_t position, void* user)
    {
        auto& source = *static_cast<Source*>(user);
        ++source.seeks;
        source.at = position;
        return 0;
    }
    static int size(uint64_t* size, void* user)
    {
        *size = static_cast<Source*>(user)->bytes.size();
        return 0;
    }
};

// The paths and contents a reader holds, in container order.
std::vector<std::pair<std::string, Bytes>> contentsOf(kelx_reader* reader)
{
    std::vector<std::pair<std::string, Bytes>> held;
    for (std::size_t i = 0; i < kelx_reader_count(reader); ++i) {
        std::string path(kelx_reader_path(reader, i, nullptr, 0), '\0');
        kelx_reader_path(reader, i, path.data(), path.size() + 1);
        kelx_stat stat{};
        stat.struct_size = sizeof stat;
        EXPECT_EQ(kelx_reader_stat(reader, i, &stat, nullptr), 0);
        Bytes contents(stat.folder ? 0 : stat.size);
        std::size_t count = 0;
        if (!stat.folder) {
            EXPECT_EQ(kelx_reader_read(reader, i, 0, contents.data(), contents.size(), &count, nullptr), 0) << path;
        }
        held.emplace_back(path, contents);
    }
    return held;
}

// A reader on the caller's calls reads as one on memory does: at offsets, seeking over
// contents, where seek and size are given; else once, front to back, as a pipe, judged
// by its header before more is read. What the caller's calls fail with is said.
TEST(Sources, AReaderOnCallbacksReadsAsOneOnMemoryDoes)
{
    // Large enough that a listing read at offsets passes over contents unread.
    const Bytes xbin = randomBytes(10, 1);
    const Bytes container = ContainerBuilder(5)
                                .file("big", randomBytes(4 << 20, 2))
                                .folder("sub")
                                .file("x.bin", xbin)
                                .end()
                                .end()
                                .bytes();
    Reader fromMemory;
    {
        kelx_reader* made = nullptr;
        ASSERT_EQ(kelx_reader_open_memory(&made, container.data(), container.size(), 1, nullptr), 0);
        fromMemory.reset(made);
    }
    const auto expected = contentsOf(fromMemory.get());
    TempDir dir;
    for (const bool atOffsets : {true, false}) {
        SCOPED_TRACE(atOffsets);
        Source source{container};
        kelx_reader* made = nullptr;
        ASSERT_EQ(kelx_reader_open_source(&made, &Source::read, atOffsets ? &Source::seek : nullptr,
                                          atOffsets ? &Source::size : nullptr, nullptr, &source, "calls", nullptr),
                  0);
        Reader reader(made);
        EXPECT_EQ(kelx_reader_verify(reader.get(), nullptr), 0);
        const std::uint64_t listed = source.given;
        if (atOffsets) {
            // The listing's records, not the contents it seeks over.
            EXPECT_LT(listed, container.size());
            EXPECT_GT(source.seeks, 0u);
        }
        EXPECT_EQ(contentsOf(reader.get()), expected);
        // A stream goes on reading through the calls once its reader is closed; one read
        // once, from the copy it kept.
        kelx_stream* opened = nullptr;
        ASSERT_EQ(kelx_stream_open(&opened, reader.get(), 2, nullptr), 0);
        Stream stream(opened);
        reader.reset();
        Bytes streamed(xbin.size());
        std::size_t count = 0;
        ASSERT_EQ(kelx_stream_read(stream.get(), streamed.data(), streamed.size(), &count, nullptr), 0);
        EXPECT_EQ(streamed, xbin);
        stream.reset();

        source.at = 0;
        ASSERT_EQ(kelx_reader_open_source(&made, &Source::read, atOffsets ? &Source::seek : nullptr,
                                          atOffsets ? &Source::size : nullptr, nullptr, &source, "calls", nullptr),
                  0);
        reader.reset(made);
        const fs::path out = dir / (atOffsets ? "offsets" : "once");
        ASSERT_EQ(kelx_reader_extract(reader.get(), out.c_str(), nullptr, nullptr, nullptr, nullptr, 8, nullptr), 0);
        EXPECT_EQ(readFile(out / "sub/x.bin"), xbin);

        // A read that fails fails the call, saying so: one at an offset, or the one
        // read that keeps what is read once.
        source.failRead = true;
        const Failed failed = failing([&](kelx_error** error) {
            return atOffsets ? kelx_reader_read(reader.get(), 2, 0, streamed.data(), 10, &count, error)
                             : kelx_reader_open_source(&made, &Source::read, nullptr, nullptr, nullptr, &source,
                                                       "calls", error);
        });
        EXPECT_EQ(failed.code, KELX_READ_FAILED);
        EXPECT_EQ(failed.reason, "its read callback failed");
    }

    // What is no container is judged by its header: no more than that is read.
    Source text{Bytes(1 << 20, 'x')};
    kelx_reader* made = nullptr;
    const Failed refused = failing([&](kelx_error** error) {
        return kelx_reader_open_source(&made, &Source::read, nullptr, nullptr, nullptr, &text, "calls", error);
    });
    EXPECT_EQ(refused.code, KELX_UNKNOWN_FORMAT);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(text.given, headerSize);
}

// Takes what a writer writes, as a pipe or a socket would.
struct Sink {
    Bytes bytes;
    std::size_t failAfter = ~std::size_t{0};  // writes taken before one fails

    static int write(const void* data, size_t size, void* user)
    {
        auto& sink = *static_cast<Sink*>(user);
        if (sink.failAfter-- == 0)
            return 1;
        const auto* from = static_cast<const std::uint8_t*>(data);
        sink.bytes.insert(sink.bytes.end(), from, from + size);
        return 0;
    }
};

// The same entries, every kind a writer takes, added to `writer`: bytes, a file and a
// tree from disk (`dir` holds them), a file handed over in parts, one read through a
// callback at finish, and an entry of another container (`from`, whose entry 0 is a
// file).
void addEveryKind(kelx_writer* writer, const fs::path& dir, kelx_reader* from, Source& read)
{
    const Example example;
    ASSERT_EQ(kelx_writer_add_bytes(writer, "icon.sys", example.iconSys.data(), example.iconSys.size(), nullptr), 0);
    ASSERT_EQ(kelx_writer_add_file(writer, "a.ico", (dir / "a.ico").c_str(), nullptr), 0);
    ASSERT_EQ(kelx_writer_add_tree(writer, "tree", (dir / "tree").c_str(), nullptr), 0);
    const Bytes parts = randomBytes(300000, 7);
    ASSERT_EQ(kelx_writer_begin_file(writer, "sub/parts", parts.size(), nullptr), 0);
    for (std::size_t at = 0; at < parts.size(); at += 65536) {
        const std::size_t size = std::min<std::size_t>(65536, parts.size() - at);
        ASSERT_EQ(kelx_writer_write(writer, parts.data() + at, size, nullptr), 0);
    }
    ASSERT_EQ(kelx_writer_end_file(writer, nullptr), 0);
    read.at = 0;
    ASSERT_EQ(kelx_writer_add_source(writer, "sub/read", read.bytes.size(), &Source::read, &read, nullptr), 0);
    ASSERT_EQ(kelx_writer_add_entry(writer, "sub/entry", from, 0, nullptr), 0);
}

// A writer writes the same container to a file, a descriptor (a pipe, and a file at
// its position) and a callback, whatever kind of entry it is given; to a sink it lays
// the container out first, so a file that changes size meanwhile fails, and a sink
// that fails is named with why.
TEST(Sinks, AWriterWritesTheSameContainerToAFileADescriptorOrACallback)
{
    TempDir dir;
    const Example example;
    writeFile(dir / "a.ico", example.icon);
    fs::create_directories(dir / "tree/deep");
    writeFile(dir / "tree/deep/f", randomBytes(5000, 3));
    writeFile(dir / "tree/g", Bytes{});
    const Bytes other = ContainerBuilder(2).file("one", randomBytes(2000, 4)).end().bytes();
    kelx_reader* opened = nullptr;
    ASSERT_EQ(kelx_reader_open_memory(&opened, other.data(), other.size(), 0, nullptr), 0);
    Reader from(opened);
    Source read{randomBytes(70000, 5)};

    const auto written = [&](kelx_writer* made) {
        Writer writer(made);
        addEveryKind(writer.get(), dir.path(), from.get(), read);
        EXPECT_EQ(kelx_writer_finish(writer.get(), nullptr, nullptr, nullptr), 0);
    };
    kelx_writer* made = nullptr;
    ASSERT_EQ(kelx_writer_open(&made, (dir / "file.kel").c_str(), nullptr), 0);
    written(made);
    const Bytes expected = readFile(dir / "file.kel");
    // a.ico, as icon.sys names it: the header is right on every sink.
    EXPECT_EQ(decodeHeader(std::span<const std::uint8_t, headerSize>(expected.data(), headerSize)).iconOffset,
              headerSize + recordSize + iconSysSize + recordSize);

    Sink sink;
    ASSERT_EQ(kelx_writer_open_sink(&made, &Sink::write, &sink, "sink", nullptr), 0);
    written(made);
    EXPECT_EQ(sink.bytes, expected);

    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    Bytes piped;
    std::thread drain([&] {
        std::uint8_t part[4096];
        for (ssize_t n; (n = ::read(pipe[0], part, sizeof part)) > 0;)
            piped.insert(piped.end(), part, part + n);
    });
    ASSERT_EQ(kelx_writer_open_handle(&made, pipe[1], "pipe", nullptr), 0);
    written(made);
    ::close(pipe[1]);
    drain.join();
    ::close(pipe[0]);
    EXPECT_EQ(piped, expected);

    // At the descriptor's position: what stood before it stays.
    const int file = ::open((dir / "at.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "lead", 4), 4);
    ASSERT_EQ(kelx_writer_open_handle(&made, file, "at", nullptr), 0);
    written(made);
    ::close(file);
    Bytes lead{'l', 'e', 'a', 'd'};
    lead.insert(lead.end(), expected.begin(), expected.end());
    EXPECT_EQ(readFile(dir / "at.bin"), lead);

    // The header went first: a file that is another size when it is read fails.
    struct Grow {
        fs::path file;
        bool grown = false;
        static int told(const kelx_event* event, void* user)
        {
            auto& grow = *static_cast<Grow*>(user);
            if (event->kind == KELX_EVENT_FILE && !grow.grown) {
                std::ofstream(grow.file, std::ios::app) << "more";
                grow.grown = true;
            }
            return 0;
        }
    } grow{dir / "tree/g"};
    sink.bytes.clear();
    ASSERT_EQ(kelx_writer_open_sink(&made, &Sink::write, &sink, "sink", nullptr), 0);
    {
        Writer writer(made);
        addEveryKind(writer.get(), dir.path(), from.get(), read);
        const Failed changed =
            failing([&](kelx_error** error) { return kelx_writer_finish(writer.get(), &Grow::told, &grow, error); });
        EXPECT_EQ(changed.code, KELX_READ_FAILED);
        EXPECT_EQ(changed.reason, "changed before it was read (0 bytes when the container was laid out, 4 now)");
    }
    fs::resize_file(dir / "tree/g", 0);

    Sink failing{{}, 0};
    ASSERT_EQ(kelx_writer_open_sink(&made, &Sink::write, &failing, "sink", nullptr), 0);
    {
        Writer writer(made);
        addEveryKind(writer.get(), dir.path(), from.get(), read);
        const Failed refused =
            ::kelx::failing([&](kelx_error** error) { return kelx_writer_finish(writer.get(), nullptr, nullptr, error); });
        EXPECT_EQ(refused.code, KELX_WRITE_FAILED);
        EXPECT_EQ(refused.reason, "its write callback failed");
    }
}

// A file handed over in parts waits in a scratch file, not in memory: 256 MiB of it
// grow the process by a few MiB at most, and come out whole. Parts out of order are
// refused, and take the file away, the writer left as it stood.
TEST(Parts, AFileHandedOverInPartsIsNotHeldInMemory)
{
    constexpr std::uint64_t size = std::uint64_t{256} << 20;
    Bytes part(1 << 20);
    struct Check {
        std::uint64_t seen = 0;
        std::uint64_t wrong = 0;
        static int write(const void* data, size_t count, void* user)
        {
            auto& check = *static_cast<Check*>(user);
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            for (std::size_t i = 0; i < count; ++i, ++check.seen) {
                // The member's contents follow the header and its record.
                const std::uint64_t at = check.seen - (headerSize + recordSize);
                if (check.seen >= headerSize + recordSize && at < size && bytes[i] != static_cast<std::uint8_t>(at * 7 >> 20))
                    ++check.wrong;
            }
            return 0;
        }
    } check;
    kelx_writer* made = nullptr;
    ASSERT_EQ(kelx_writer_open_sink(&made, &Check::write, &check, "sink", nullptr), 0);
    Writer writer(made);
    const std::size_t before = heapInUse();
    ASSERT_EQ(kelx_writer_begin_file(writer.get(), "big", size, nullptr), 0);
    for (std::uint64_t at = 0; at < size; at += part.size()) {
        for (std::size_t i = 0; i < part.size(); ++i)
            part[i] = static_cast<std::uint8_t>((at + i) * 7 >> 20);
        ASSERT_EQ(kelx_writer_write(writer.get(), part.data(), part.size(), nullptr), 0);
    }
    ASSERT_EQ(kelx_writer_end_file(writer.get(), nullptr), 0);
#ifndef KELX_SANITIZED  // the sanitizers keep the heap themselves
    EXPECT_LT(heapInUse() - before, std::size_t{4} << 20);
#else
    (void)before;
#endif

    // Out of order: each refused, and the writer goes on as it stood.
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    const struct {
        const char* label;
        std::function<int(kelx_error**)> call;
        const char* reason;
    } careless[] = {
        {"a part with no file begun", [&](kelx_error** e) { return kelx_writer_write(writer.get(), bytes, 4, e); },
         "no file is begun (kelx_writer_begin_file) to write to"},
        {"an end with no file begun", [&](kelx_error** e) { return kelx_writer_end_file(writer.get(), e); },
         "no file is begun (kelx_writer_begin_file) to end"},
        {"a part past the size", [&](kelx_error** e) {
             EXPECT_EQ(kelx_writer_begin_file(writer.get(), "sub/three", 3, nullptr), 0);
             return kelx_writer_write(writer.get(), bytes, 4, e);
         }, "more than the 3 bytes it was begun with"},
        {"an end short of the size", [&](kelx_error** e) {
             EXPECT_EQ(kelx_writer_begin_file(writer.get(), "sub/three", 3, nullptr), 0);
             EXPECT_EQ(kelx_writer_write(writer.get(), bytes, 2, nullptr), 0);
             return kelx_writer_end_file(writer.get(), e);
         }, "ended at 2 of the 3 bytes it was begun with"},
        {"another entry while a file is begun", [&](kelx_error** e) {
             EXPECT_EQ(kelx_writer_begin_file(writer.get(), "sub/three", 3, nullptr), 0);
             const int code = kelx_writer_add_bytes(writer.get(), "other", bytes, 4, e);
             EXPECT_EQ(kelx_writer_write(writer.get(), bytes, 3, nullptr), 0);
             EXPECT_EQ(kelx_writer_end_file(writer.get(), nullptr), 0);
             return code;
         }, "a file begun (kelx_writer_begin_file) is not ended (kelx_writer_end_file)"},
    };
    for (const auto& c : careless) {
        SCOPED_TRACE(c.label);
        const Failed refused = failing(c.call);
        EXPECT_EQ(refused.code, KELX_BAD_ARGUMENT);
        EXPECT_EQ(refused.reason, c.reason);
    }
    ASSERT_EQ(kelx_writer_finish(writer.get(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(check.wrong, 0u);
    // big, sub and sub/three: three records, two end records, and the contents.
    EXPECT_EQ(check.seen, headerSize + 5 * recordSize + size + 3);
}

// The C++ face takes callables for the calls: a reader on them, a writer to one, files
// handed over in parts or read at finish; what a callable throws comes out of the call
// it served.
TEST(Sources, TheCxxFaceTakesCallablesAndThrowsWhatTheyThrow)
{
    const Bytes xbin = randomBytes(100, 9);
    Bytes written;
    ArchiveWriter writer;
    writer.openSink([&](ConstBytes part) { written.insert(written.end(), part.data(), part.data() + part.size()); });
    writer.beginFile("sub/parts", 6);
    writer.write("abc");
    writer.write("def");
    writer.endFile();
    std::size_t given = 0;
    writer.addSource("read", xbin.size(), [&](MutableBytes into) {
        const std::size_t count = std::min(into.size(), xbin.size() - given);
        std::copy_n(xbin.begin() + static_cast<std::ptrdiff_t>(given), count, into.data());
        given += count;
        return count;
    });
    writer.finish();

    for (const bool atOffsets : {true, false}) {
        SCOPED_TRACE(atOffsets);
        std::uint64_t at = 0;
        ArchiveReader reader;
        const auto read = [&](MutableBytes into) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), written.size() - at));
            std::copy_n(written.begin() + static_cast<std::ptrdiff_t>(at), count, into.data());
            at += count;
            return count;
        };
        if (atOffsets)
            reader.openSource(read, [&](std::uint64_t position) { at = position; }, [&] { return written.size(); });
        else
            reader.openSource(read);
        EXPECT_EQ(reader.read(*reader.indexOf("sub/parts")), (Bytes{'a', 'b', 'c', 'd', 'e', 'f'}));
        EntryStream stream = reader.openEntry(*reader.indexOf("read"));
        reader.close();
        Bytes streamed(xbin.size());
        EXPECT_EQ(stream.read(streamed), xbin.size());
        EXPECT_EQ(streamed, xbin);
    }

    struct Refused {};
    ArchiveWriter refusing;
    refusing.openSink([](ConstBytes) { throw Refused{}; });
    refusing.addFile("a", "1");
    EXPECT_THROW(refusing.finish(), Refused);
    ArchiveReader unread;
    EXPECT_THROW(unread.openSource([](MutableBytes) -> std::size_t { throw Refused{}; }), Refused);
}

// A writer's finish tells every file as packing does, and how far through the
// container it is, whose size it lays out before it writes.
TEST(Progress, AWriterTellsEveryFileAndHowFarThroughTheContainer)
{
    TempDir dir;
    const std::map<std::string, std::uint64_t> sizes = writeSmallFiles(dir / "save");
    ArchiveWriter writer;
    writer.open(dir / "save.kel");
    writer.addTree("", dir / "save");
    std::vector<Told> told;
    writer.finish(keepIn(told));
    expectEveryFileTold(told, sizes, fs::file_size(dir / "save.kel"));
    EXPECT_EQ(told.back().containerDone, fs::file_size(dir / "save.kel") - 2 * recordSize);
}

TEST(LargeContainer, ListsReadsAndExtractsPastTwoGibibytes)
{
    TempDir dir;
    if (!writeLargeContainer(dir / "big.kel"))
        GTEST_SKIP() << "the scratch folder's file system keeps no sparse files";

    const RunResult listed = runKelx(dir.path(), {"l", "big.kel"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "2500000000\tbig.bin\n5\tafter.txt\n");

    ArchiveReader reader;
    reader.open(dir / "big.kel");
    ASSERT_EQ(reader.entryCount(), 2u);
    EXPECT_EQ(reader.entry(1).dataOffset, headerSize + recordSize + bigSize + recordSize);
    const std::vector<std::uint8_t> contents = reader.read(1);
    EXPECT_EQ(std::string(contents.begin(), contents.end()), "hello");
    EntryStream stream = reader.openEntry(0);
    EXPECT_EQ(stream.size(), bigSize);
    stream.seek(markAt - 1);
    std::uint8_t around[3] = {};
    EXPECT_EQ(stream.read(around), 3u);
    EXPECT_EQ(around[0], 0);
    EXPECT_EQ(around[1], 'M');
    reader.verify();

    // Extraction of the file behind the large one seeks past its contents.
    reader.extract(dir / "out", [](std::string_view path, bool) { return path == "after.txt"; });
    EXPECT_EQ(readFile(dir / "out/after.txt"), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_FALSE(fs::exists(dir / "out/big.bin"));
}

// What docs/safety.md says a reader holds an entry (bench/reader measures it at 1 and 3
// million): its figures and its folder in 24 bytes, its name, and a slot or two of
// the table it finds names in; a path only when asked for.
TEST(Bounds, AReaderHoldsAFewBytesAnEntryBesideItsName)
{
#ifdef KELX_SANITIZED
    GTEST_SKIP() << "the sanitizers keep the heap themselves";
#endif
    for (const std::size_t width : {std::size_t{0}, nameSize}) {
        SCOPED_TRACE(width);
        ContainerBuilder builder;
        for (int folder = 0; folder < 200; ++folder) {
            builder.folder(std::string("d").append(std::to_string(folder)));
            for (int i = 0; i < 1000; ++i) {
                std::string name = std::to_string(i);
                if (width)
                    name.insert(0, width - name.size(), 'f');
                builder.file(name, {});
            }
            builder.end();
        }
        const Bytes container = builder.end().bytes();
        const std::size_t before = heapInUse();
        ArchiveReader reader;
        reader.openView(container);
        const double perEntry = static_cast<double>(heapInUse() - before) / static_cast<double>(reader.entryCount());
        // 1,000 names of 1 to 3 bytes in each folder: 2.9 bytes a name.
        EXPECT_LT(perEntry, width ? 48 + 42 : 3 + 42);
    }
}

// Finding every entry of a deep container in turn, as the Python module does for each
// member it reads, keeps none of their paths: 12,000 files below 600 folders of 48-byte
// names (near the longest path a container may hold), whose paths would take 353 MB
// kept, are found within 256 MiB of address space.
TEST(Bounds, FindingEveryEntryKeepsNoPaths)
{
#ifdef KELX_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory alone is past any such limit";
#endif
    constexpr int depth = 600;
    constexpr int files = 12000;
    const std::string folder(nameSize, 'd');
    ContainerBuilder builder;
    std::string deepest;
    for (int level = 0; level < depth; ++level) {
        builder.folder(folder);
        deepest.append(folder).append(1, '/');
    }
    for (int i = 0; i < files; ++i)
        builder.file(std::to_string(i), {});
    for (int level = 0; level <= depth; ++level)
        builder.end();
    const Bytes container = builder.bytes();

    EXPECT_EQ(exitStatusWithin(256u << 20, [&] {
        ArchiveReader reader;
        if (!reader.openView(std::nothrow, container))
            return 3;
        for (int i = 0; i < files; ++i) {
            const std::string path = std::string(deepest).append(std::to_string(i));
            const std::optional<ArchiveEntry> found = reader.find(path);
            if (!found || found->path != path)
                return 4;
        }
        return 0;
    }), 0);
}

}  // namespace
}  // namespace kelx
