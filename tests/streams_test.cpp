// What the library takes in and gives out beyond files and memory: containers past
// 2 GiB on every build (the 32-bit one too: scripts/m32).
#include "kelx/kelx.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "container/format.h"
#include "tests/support.h"

namespace kelx {
namespace {

using namespace test;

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

}  // namespace
}  // namespace kelx
