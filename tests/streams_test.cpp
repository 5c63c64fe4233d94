// What the library takes in and gives out beyond files and memory, what it tells of
// the work and what it holds meanwhile: the progress of every file, containers past
// 2 GiB on every build (the 32-bit one too: scripts/m32), and a reader's memory an
// entry.
#include "kelx/kelx.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "container/format.h"
#include "tests/support.h"

namespace kelx {
namespace {

using namespace test;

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

// The heap in use, as glibc counts it.
std::size_t heapInUse()
{
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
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

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{256u << 20, 256u << 20};
        ArchiveReader reader;
        if (::setrlimit(RLIMIT_AS, &limit) != 0)
            ::_exit(2);
        if (!reader.openView(std::nothrow, container))
            ::_exit(3);
        for (int i = 0; i < files; ++i) {
            const std::string path = std::string(deepest).append(std::to_string(i));
            const std::optional<ArchiveEntry> found = reader.find(path);
            if (!found || found->path != path)
                ::_exit(4);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelx
