// Extraction, driven through the built program for exact console text, exit status and
// what lands on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "container/format.h"
#include "container/result.h"
#include "container/unpack.h"
#include "tests/support.h"

namespace kelx {
namespace {

using namespace test;

class Unpack : public ::testing::Test {
protected:
    RunResult extract(const std::string& argument) { return runKelx(dir_.path(), {"x", argument}); }
    void store(const std::string& name, const Bytes& container) { writeFile(dir_ / name, container); }
    bool exists(const std::string& relative) const
    {
        std::error_code ignored;
        return fs::exists(fs::symlink_status(dir_ / relative, ignored));
    }

    TempDir dir_;
};

std::string extractionText(std::string_view progress, std::string_view ending)
{
    return std::string(banner()) + "extract files...\n\n" + std::string(progress) + std::string(ending);
}

TEST_F(Unpack, WorkedExampleRestoresEveryByte)
{
    const Example example;
    store("save.kel", example.container());

    const RunResult run = extract("save");

    EXPECT_EQ(run.err, extractionText("[./save]\n"
                                      "\"./save/icon.sys\"\n"
                                      "\"./save/a.ico\"\n"
                                      "[./save/sub]\n"
                                      "\"./save/sub/x.bin\"\n",
                                      "\ndone\n"));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(readFile(dir_ / "save/icon.sys"), example.iconSys);
    EXPECT_EQ(readFile(dir_ / "save/a.ico"), example.icon);
    EXPECT_EQ(readFile(dir_ / "save/sub/x.bin"), example.xbin);
}

TEST_F(Unpack, ArgumentFormsNameTheSameContainerAndFolder)
{
    store("game.kel", ContainerBuilder().file("f", {1, 2}).end().bytes());
    for (const char* argument : {"game", "game.kel"}) {
        SCOPED_TRACE(argument);
        fs::remove_all(dir_ / "game");
        const RunResult run = extract(argument);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readFile(dir_ / "game/f"), (Bytes{1, 2}));
    }
}

TEST_F(Unpack, TrailingSeparatorIsDropped)
{
    store("save.kel", ContainerBuilder().file("f", {7}).end().bytes());
    const RunResult run = extract("save/");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("[./save]\n"), std::string::npos);
    EXPECT_EQ(readFile(dir_ / "save/f"), Bytes{7});
}

TEST_F(Unpack, UnpackingTwiceOverwrites)
{
    store("save.kel", ContainerBuilder().file("f", Bytes(5000, 'a')).end().bytes());
    ASSERT_EQ(extract("save").status, 0);
    writeFile(dir_ / "save/f", Bytes(9000, 'z'));
    writeFile(dir_ / "save/kept", Bytes{1});
    ASSERT_EQ(extract("save").status, 0);
    EXPECT_EQ(readFile(dir_ / "save/f"), Bytes(5000, 'a'));
    EXPECT_TRUE(exists("save/kept"));
}

TEST_F(Unpack, FailuresBeforeTheWalkCreateNothing)
{
    struct Case {
        const char* label;
        Bytes container;  // empty: no container at all
        ResultCode code;
        const char* message;
    };
    const Bytes header = ContainerBuilder().bytes();
    Bytes wrongMagic = ContainerBuilder().end().bytes();
    wrongMagic[5] = '!';
    Bytes capitalMagic = ContainerBuilder().end().bytes();
    capitalMagic[0] = 'K';
    const Case cases[] = {
        {"missing container", {}, readFailed, "couldnt read file"},
        {"empty container", Bytes{}, readFailed, "couldnt read file"},
        {"23 header bytes", Bytes(header.begin(), header.end() - 1), readFailed, "couldnt read file"},
        {"magic padding not zero", wrongMagic, unknownFormat, "unknown file format"},
        {"magic letter case", capitalMagic, unknownFormat, "unknown file format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(dir_ / "save.kel");
        if (std::string_view(c.label) != "missing container")
            store("save.kel", c.container);
        const RunResult run = extract("save");
        EXPECT_EQ(run.err, extractionText("", std::string("error: ") + c.message + "\n"));
        EXPECT_EQ(run.status, statusFor(c.code));
        EXPECT_FALSE(exists("save"));
    }
}

TEST_F(Unpack, BareHeaderCreatesTheTopFolderThenIsCorrupted)
{
    store("save.kel", ContainerBuilder().bytes());
    const RunResult run = extract("save");
    EXPECT_EQ(run.err, extractionText("[./save]\n", "error: file corrupted\n"));
    EXPECT_EQ(run.status, 252);
    EXPECT_TRUE(fs::is_directory(dir_ / "save"));
}

TEST_F(Unpack, UnusableNamesAreRefusedBeforeAnythingIsCreated)
{
    for (const char* name : {".", "..", "a/b", "a\\b", "../escape", "/abs"}) {
        for (std::uint32_t flags : {0u, folderFlag}) {
            SCOPED_TRACE(std::string(name) + (flags ? " folder" : " file"));
            fs::remove_all(dir_ / "save");
            store("save.kel", ContainerBuilder().record(name, 0, flags).end().end().bytes());
            const RunResult run = extract("save");
            EXPECT_EQ(run.err, extractionText("[./save]\n", "error: file corrupted\n"));
            EXPECT_EQ(run.status, statusFor(corrupted));
            EXPECT_TRUE(fs::is_empty(dir_ / "save"));
            EXPECT_FALSE(exists("escape"));
            EXPECT_FALSE(exists("a"));
        }
    }
}

TEST_F(Unpack, ZeroFirstByteEndsListingAndTrailingBytesChangeNothing)
{
    // The inner end record carries a size and the folder bit: it is still an end
    // record, and no content follows it.
    Bytes container = ContainerBuilder()
                          .folder("d")
                          .record(std::string("\0junk", 5), 4096, folderFlag | 1)
                          .record("f", 1, 0x01)
                          .raw({'!'})
                          .end()
                          .bytes();
    container.insert(container.end(), 300, 0xEE);
    store("save.kel", container);

    const RunResult run = extract("save");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_empty(dir_ / "save/d"));
    EXPECT_EQ(readFile(dir_ / "save/f"), Bytes{'!'});
}

TEST_F(Unpack, EmptyFilesAndFullLengthNames)
{
    const std::string longName(48, 'L');
    store("save.kel", ContainerBuilder().file("empty", {}).file(longName, {3}).end().bytes());
    ASSERT_EQ(extract("save").status, 0);
    EXPECT_EQ(fs::file_size(dir_ / "save/empty"), 0u);
    EXPECT_EQ(readFile(dir_ / "save" / longName), Bytes{3});
}

TEST_F(Unpack, CutContentsKeepOnlyWholeChunks)
{
    struct Case {
        std::size_t size;
        std::size_t present;
        std::size_t kept;
    };
    for (const Case c : {Case{10000, 9000, 8192}, Case{5000, 4500, 4096}, Case{4096, 4095, 0},
                         Case{100, 0, 0}, Case{2'000'000, 1'500'000, 1'499'136}}) {
        SCOPED_TRACE(c.size);
        const Bytes contents = randomBytes(c.size, 7);
        Bytes container = ContainerBuilder().file("f", contents).bytes();
        container.resize(container.size() - (c.size - c.present));
        store("save.kel", container);
        const RunResult run = extract("save");
        EXPECT_EQ(run.status, statusFor(readFailed));
        EXPECT_EQ(run.err, extractionText("[./save]\n\"./save/f\"\n", "error: couldnt read file\n"));
        EXPECT_EQ(readFile(dir_ / "save/f"), prefix(contents, c.kept));
    }
}

TEST_F(Unpack, FolderCreationFailures)
{
    // A file holding the top folder's name passes creation; what goes inside fails.
    writeFile(dir_ / "save", Bytes{1});
    store("save.kel", ContainerBuilder().file("f", {}).end().bytes());
    EXPECT_EQ(extract("save").status, statusFor(writeFailed));
    store("save.kel", ContainerBuilder().folder("d").end().end().bytes());
    EXPECT_EQ(extract("save").status, statusFor(folderFailed));
    store("save.kel", ContainerBuilder().end().bytes());
    EXPECT_EQ(extract("save").status, 0);
}

TEST_F(Unpack, AFolderInPlaceOfAFileCannotBeWritten)
{
    fs::create_directories(dir_ / "save/f");
    store("save.kel", ContainerBuilder().file("f", {1}).end().bytes());
    const RunResult run = extract("save");
    EXPECT_EQ(run.err, extractionText("[./save]\n\"./save/f\"\n", "error: couldnt write file\n"));
    EXPECT_EQ(run.status, statusFor(writeFailed));
}

TEST_F(Unpack, ProgressLinesShowControlBytesAsQuestionMarks)
{
    const std::string name = "bad\x1b]0;owned\x07name";
    store("save.kel", ContainerBuilder().file(name, {9}).end().bytes());
    const RunResult run = extract("save");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("\"./save/bad?]0;owned?name\"\n"), std::string::npos);
    EXPECT_EQ(readFile(dir_ / "save" / name), Bytes{9});
}

TEST_F(Unpack, NeverWritesThroughLinksBelowTheTop)
{
    TempDir outside;
    writeFile(outside / "target", Bytes{'o', 'l', 'd'});
    fs::create_directories(dir_ / "save");
    fs::create_symlink(outside / "target", dir_ / "save/f");
    fs::create_symlink(outside.path(), dir_ / "save/d");

    // A file entry replaces the link with a regular file.
    store("save.kel", ContainerBuilder().file("f", {'n', 'e', 'w'}).end().bytes());
    ASSERT_EQ(extract("save").status, 0);
    EXPECT_FALSE(fs::is_symlink(dir_ / "save/f"));
    EXPECT_EQ(readFile(dir_ / "save/f"), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(readFile(outside / "target"), (Bytes{'o', 'l', 'd'}));

    // A folder entry refuses to go through it.
    store("save.kel", ContainerBuilder().folder("d").file("g", {1}).end().end().bytes());
    const RunResult run = extract("save");
    EXPECT_EQ(run.err, extractionText("[./save]\n[./save/d]\n", "error: couldnt create directory\n"));
    EXPECT_EQ(run.status, statusFor(folderFailed));
    EXPECT_FALSE(fs::exists(outside / "g"));
}

TEST_F(Unpack, TheTopFolderMayBeALink)
{
    TempDir elsewhere;
    fs::create_symlink(elsewhere.path(), dir_ / "save");
    store("save.kel", ContainerBuilder().file("f", {5}).end().bytes());
    ASSERT_EQ(extract("save").status, 0);
    EXPECT_EQ(readFile(elsewhere / "f"), Bytes{5});
}

TEST_F(Unpack, DeepNestingEndsWithACodeNotACrash)
{
    store("save.kel", ContainerBuilder::nested(20000));
    const RunResult run = extract("save");
    EXPECT_EQ(run.status, statusFor(folderFailed));
    EXPECT_NE(run.err.find("error: couldnt create directory\n"), std::string::npos);
}

// Every prefix of a valid container, extracted in-process: each ends with a defined
// code, and no file is ever longer than its record says.
TEST_F(Unpack, ContainerCutAtEveryByteFailsCleanly)
{
    const Example example;
    const Bytes whole = example.container();
    WorkingFolder here(dir_.path());
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        fs::remove_all(dir_ / "save");
        store("save.kel", prefix(whole, cut));
        StringSink console;
        const ResultCode code = extractArchive("save", nativeFileSystem(), console);
        // A short header or cut contents cannot be read; a missing record is corruption.
        EXPECT_TRUE(code == readFailed || (cut >= headerSize && code == corrupted)) << code;
        for (auto [name, size] : {std::pair{"save/icon.sys", 964u}, {"save/a.ico", 100u}, {"save/sub/x.bin", 10u}}) {
            if (fs::exists(dir_ / name)) {
                EXPECT_LE(fs::file_size(dir_ / name), size);
            }
        }
    }
}

}  // namespace
}  // namespace kelx
