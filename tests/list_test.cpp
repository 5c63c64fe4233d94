// Listing: what "l" prints, that it changes nothing, and that it fails exactly where
// extraction would, plus where the header disagrees with the records.
#include "container/list.h"

#include <gtest/gtest.h>

#include "container/format.h"
#include "container/result.h"
#include "container/unpack.h"
#include "tests/support.h"

namespace kelx {
namespace {

using namespace test;

std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(List, WorkedExampleListsEntriesAndHeaderFigures)
{
    TempDir dir;
    writeFile(dir / "save.kel", Example().container());
    const RunResult run = runKelx(dir.path(), {"l", "save"});
    EXPECT_EQ(run.out, "964\ticon.sys\n"
                       "100\ta.ico\n"
                       "-\tsub/\n"
                       "10\tsub/x.bin\n");
    EXPECT_EQ(run.err, std::string(banner()) + "list files...\n\n" +
                           "6 records; header: entryCount 6, iconSysOffset 80, iconOffset 1100\n\ndone\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{(dir / "save.kel").string()});
}

TEST(List, AListingThatCannotBeWrittenIsAFailure)
{
    TempDir dir;
    writeFile(dir / "save.kel", Example().container());
    RunOptions toFullDevice;
    toFullDevice.output = "/dev/full";
    const RunResult run = runKelx(dir.path(), {"l", "save"}, toFullDevice);
    EXPECT_EQ(run.status, statusFor(writeFailed));
    EXPECT_EQ(run.err, std::string(banner()) + "list files...\n\nerror: couldnt write file\n");
}

TEST(List, NamesShowControlBytesAsQuestionMarks)
{
    TempDir dir;
    writeFile(dir / "save.kel", ContainerBuilder(4).folder("d\x1b").file("f\n", {1}).end().end().bytes());
    const RunResult run = runKelx(dir.path(), {"l", "save"});
    EXPECT_EQ(run.out, "-\td?/\n1\td?/f?\n");
    EXPECT_EQ(run.status, 0);
}

TEST(List, HeaderThatDisagreesWithTheRecordsIsCorrupted)
{
    struct Case {
        const char* label;
        std::uint32_t entryCount, iconSysOffset, iconOffset;
        ResultCode code;
    };
    // Records: file "e" (empty, data at 80), file "f" (data at 136), end.
    const Case cases[] = {
        {"consistent", 3, 80, 136, ok},
        {"empty file's data start counts", 3, 80, 0, ok},
        {"zero header of a failed pack", 0, 0, 0, corrupted},
        {"count too high", 4, 0, 0, corrupted},
        {"icon.sys offset inside a record", 3, 81, 0, corrupted},
        {"icon offset past the end", 3, 0, 9999, corrupted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        writeFile(dir / "save.kel",
                  ContainerBuilder(c.entryCount, c.iconSysOffset, c.iconOffset).file("e", {}).file("f", {7}).end().bytes());
        const RunResult run = runKelx(dir.path(), {"l", "save"});
        EXPECT_EQ(run.status, statusFor(c.code));
        EXPECT_NE(run.err.find("3 records; header: entryCount " + std::to_string(c.entryCount)), std::string::npos);
    }
}

TEST(List, DeepNestingEndsWithACodeNotACrash)
{
    // Listing creates no folders, so no file system stops the descent: 300,000 levels
    // would overflow any stack. The listing of the levels it reaches runs to some
    // hundreds of MiB, so it goes nowhere.
    TempDir dir;
    writeFile(dir / "save.kel", ContainerBuilder::nested(300000));
    RunOptions discard;
    discard.output = "/dev/null";
    const RunResult run = runKelx(dir.path(), {"l", "save"}, discard);
    EXPECT_EQ(run.status, statusFor(corrupted));
    EXPECT_TRUE(run.err.ends_with("error: file corrupted\n"));
}

// Every prefix of a container, and a few hostile ones, give the same code under "l"
// as under "x".
TEST(List, FailsExactlyWhereExtractionWould)
{
    const Bytes whole = Example().container();
    std::vector<Bytes> containers;
    for (std::size_t cut = 0; cut < whole.size(); ++cut)
        containers.push_back(prefix(whole, cut));
    Bytes badMagic = whole;
    badMagic[1] = 'e';
    containers.push_back(badMagic);
    containers.push_back(ContainerBuilder().record("..", 0, 0).end().bytes());
    containers.push_back(ContainerBuilder().folder("a\\b").end().end().bytes());

    for (std::size_t i = 0; i < containers.size(); ++i) {
        SCOPED_TRACE(i);
        TempDir listed;
        TempDir extracted;
        writeFile(listed / "save.kel", containers[i]);
        writeFile(extracted / "save.kel", containers[i]);
        StringSink console;
        StringSink listing;
        ResultCode listCode;
        {
            WorkingFolder here(listed.path());
            listCode = listArchive("save", nativeFileSystem(), console, listing);
        }
        ResultCode extractCode;
        {
            WorkingFolder here(extracted.path());
            extractCode = extractArchive("save", nativeFileSystem(), console);
        }
        EXPECT_EQ(listCode, extractCode);
        EXPECT_LT(listCode, 0);
        EXPECT_EQ(namesIn(listed.path()), std::vector<std::string>{(listed / "save.kel").string()});
    }
    // No container at all.
    TempDir empty;
    EXPECT_EQ(runKelx(empty.path(), {"L", "save"}).status, statusFor(readFailed));
}

}  // namespace
}  // namespace kelx
