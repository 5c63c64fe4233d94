// Packing, driven through the built program: container bytes, console text, exit
// status, and round trips back through extraction.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "container/endian.h"
#include "container/format.h"
#include "kelx/result.h"
#include "tests/support.h"

namespace kelx {
namespace {

using namespace test;

// Runs the built program in a scratch folder and judges it from outside, by its exit status, its
// console text and the files it leaves. GoogleTest constructs a new fixture for each test, so
// tests do not share a tree or a container, but rounds of a loop inside one test do and have to
// clear up after themselves.
class Pack : public ::testing::Test {
protected:
    // The argument may name the folder or its container: "save" and "save.kel" both pack the
    // folder save into save.kel. The options carry what a test varies around the run, such as the
    // thread count, a descriptor limit, a kill delay or another user.
    RunResult pack(const std::string& argument, const RunOptions& options = {})
    {
        return runKelx(dir_.path(), {"a", argument}, options);
    }
    // Takes no options, so a test that must limit an extraction, or run it from another folder,
    // calls runKelx itself.
    RunResult extract(const std::string& argument) { return runKelx(dir_.path(), {"x", argument}); }

    TempDir dir_;
};

// Builds the complete text expected of a pack, which tests compare for equality, so a line too
// many fails as surely as a line missing. A failing run differs from a good one only in the two
// arguments: progress stops at the entry that failed, and the ending holds the reason instead of
// "done".
std::string packingText(std::string_view progress, std::string_view ending)
{
    // The views are turned into strings first, because std::string has no operator+ that takes a
    // string_view.
    return std::string(banner()) + "archive files...\n\n" + std::string(progress) + std::string(ending);
}

// The container must hold at least headerSize bytes: the fixed-size span is made from a bare
// pointer and does not look at the vector's length.
ArchiveHeader headerOf(const Bytes& container)
{
    return decodeHeader(std::span<const std::uint8_t, headerSize>(container.data(), headerSize));
}

TEST_F(Pack, WorkedExampleGivesTheContainerInNameOrder)
{
    const Example example;
    example.writeTree(dir_ / "save");

    const RunResult run = pack("save");

    // The progress lines arrive in err together with the banner. Folders stand in brackets and
    // files in quotes, and a folder's line comes before those of its contents.
    EXPECT_EQ(run.err, packingText("[./save]\n"
                                   "\"./save/a.ico\"\n"
                                   "\"./save/icon.sys\"\n"
                                   "[./save/sub]\n"
                                   "\"./save/sub/x.bin\"\n",
                                   "\ndone\n"));
    EXPECT_EQ(run.status, 0);
    // Six records: a.ico, icon.sys, sub, x.bin and the two end records that close sub and the top
    // folder. The first file's data starts at 24 + 56 = 80, and the 100 bytes of a.ico plus the
    // next record put the data of icon.sys at 80 + 100 + 56 = 236.
    const Bytes expected = ContainerBuilder(6, 236, 80)
                               .file("a.ico", example.icon)
                               .file("icon.sys", example.iconSys)
                               .folder("sub")
                               .file("x.bin", example.xbin)
                               .end()
                               .end()
                               .bytes();
    // Checks the builder against a fixed number, so that a mistake shared by the builder and the
    // program does not go unseen. Header and records take 24 + 6 * 56 = 360 bytes, which leaves
    // 1074 for the data of the three files.
    EXPECT_EQ(expected.size(), 1434u);
    EXPECT_EQ(readFile(dir_ / "save.kel"), expected);

    // The same container whichever way the argument names it.
    ASSERT_EQ(pack("save.kel").status, 0);
    EXPECT_EQ(readFile(dir_ / "save.kel"), expected);
}

TEST_F(Pack, EmptyTopFolderGivesEightyBytes)
{
    fs::create_directories(dir_ / "save");
    const RunResult run = pack("save");
    EXPECT_EQ(run.err, packingText("[./save]\n", "\ndone\n"));
    EXPECT_EQ(run.status, 0);
    // The top folder has no record of its own, but it is still closed by an end record, so an
    // empty folder counts one entry: 24 bytes of header and 56 of record make 80.
    const Bytes empty = ContainerBuilder(1).end().bytes();
    EXPECT_EQ(readFile(dir_ / "save.kel"), empty);
    EXPECT_EQ(empty.size(), 80u);
}

// A mistyped name must not end in "done" and an empty container the user may trust.
TEST_F(Pack, AMissingTopFolderFailsAndTouchesNoContainer)
{
    // Both rounds expect the same message, since looking up a dangling link gives the same system
    // error as a name that is not there.
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "missing");
        // Takes away the link itself when there is one; remove_all does not follow links.
        fs::remove_all(dir_ / "sav");
        if (dangling)
            fs::create_symlink("nowhere", dir_ / "sav");
        const RunResult run = pack("sav");
        EXPECT_EQ(run.err, packingText("[./sav]\n", "kel-x: ./sav: No such file or directory\n"
                                                   "error: couldnt read file\n"));
        EXPECT_EQ(run.status, statusFor(readFailed));
        EXPECT_FALSE(fs::exists(dir_ / "sav.kel"));

        // Second half of the round: with a container already in place, the same failure must leave
        // its bytes alone.
        const Bytes kept = ContainerBuilder(1).end().bytes();
        writeFile(dir_ / "sav.kel", kept);
        EXPECT_EQ(pack("sav").status, statusFor(readFailed));
        EXPECT_EQ(readFile(dir_ / "sav.kel"), kept);
        // The next round expects that no container exists after a failed pack, so this one has to
        // go first.
        fs::remove(dir_ / "sav.kel");
    }
}

TEST_F(Pack, EmptyFilesAndFoldersAreRecordsOnly)
{
    // The names sort as e, z, zz. The empty folder e becomes a folder record directly followed by
    // its end record, and the empty file z a record with no data behind it.
    fs::create_directories(dir_ / "save/e");
    writeFile(dir_ / "save/z", Bytes{});
    writeFile(dir_ / "save/zz", Bytes{4});
    ASSERT_EQ(pack("save").status, 0);
    // Five records: e, its end, z, zz and the top end. The one data byte belongs to zz, and it
    // stands between the record of zz and the end record, without padding.
    EXPECT_EQ(readFile(dir_ / "save.kel"),
              ContainerBuilder(5).folder("e").end().file("z", {}).file("zz", {4}).end().bytes());
}

TEST_F(Pack, NamingRulesPackAndExtractTheSameNames)
{
    // What the argument should lead to: the container written, and the folder that is read when
    // packing and made when extracting. Both are relative to the folder the program runs in.
    struct Case {
        const char* argument;
        const char* container;
        const char* folder;
    };
    // The program runs one level below the scratch folder, so that the "../game" cases still stay
    // inside it.
    fs::create_directories(dir_ / "work");
    for (const Case& c : {Case{"my.save.kel", "my.save.kel", "my.save"},
                          Case{"saves/game.kel", "saves/game.kel", "saves/game"},
                          Case{"../game.kel", "../game.kel", "../game"},
                          Case{"../game", "../game.kel", "../game"},
                          Case{"backup.old/game", "backup.old/game.kel", "backup.old/game"},
                          Case{"backup.old/game.kel", "backup.old/game.kel", "backup.old/game"},
                          Case{"tree/", "tree.kel", "tree"}}) {
        SCOPED_TRACE(c.argument);
        const fs::path work = dir_ / "work";
        fs::create_directories(work / "backup.old");
        fs::create_directories(work / "saves");
        fs::create_directories(work / c.folder / "in");
        // The file holds the argument itself, so a tree or container left by an earlier case, such
        // as "../game.kel" before "../game", cannot pass for this one's.
        writeFile(work / c.folder / "in/f", std::string_view(c.argument));

        const RunResult packed = runKelx(work, {"a", c.argument});
        ASSERT_EQ(packed.status, 0) << packed.err;
        EXPECT_TRUE(fs::is_regular_file(work / c.container));
        // With the source folder gone, the file read at the end can only have come out of the
        // container.
        fs::remove_all(work / c.folder);

        // Extraction gets the very argument that packing got, which shows that both commands
        // derive the same pair of names from it.
        const RunResult unpacked = runKelx(work, {"x", c.argument});
        ASSERT_EQ(unpacked.status, 0) << unpacked.err;
        EXPECT_EQ(readFile(work / c.folder / "in/f"), Bytes(c.argument, c.argument + strlen(c.argument)));
    }
}

TEST_F(Pack, RandomTreesRoundTripExactly)
{
    // The seed decides the tree, and SCOPED_TRACE prints it with a failure, so a failing tree can
    // be made again.
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        fs::remove_all(dir_ / "save");
        writeRandomTree(dir_ / "save", seed, 60, {}, NameRules::posix);  // any byte Linux takes
        // Taken before packing and compared with the tree after each extraction.
        const auto before = snapshot(dir_ / "save");

        ASSERT_EQ(pack("save").status, 0);
        const Bytes container = readFile(dir_ / "save.kel");
        fs::remove_all(dir_ / "save");
        ASSERT_EQ(extract("save").status, 0);
        EXPECT_EQ(snapshot(dir_ / "save"), before);
        // A second extraction goes over the tree that the first one made, and existing files and
        // folders must not change the outcome.
        ASSERT_EQ(extract("save").status, 0);
        EXPECT_EQ(snapshot(dir_ / "save"), before);

        // The same tree packs to the same bytes.
        ASSERT_EQ(pack("save").status, 0);
        EXPECT_EQ(readFile(dir_ / "save.kel"), container);
        // A record per file, a record and an end record per folder, and the top end record.
        const auto folderCount = static_cast<std::size_t>(
            std::count_if(before.begin(), before.end(), [](const auto& e) { return e.second == Bytes{'/'}; }));
        // With 40 files and 20 folders below the top, before.size() is 60 and the header must say
        // 60 + 20 + 1 = 81.
        EXPECT_EQ(headerOf(container).entryCount, before.size() + folderCount + 1);
    }
}

TEST_F(Pack, IconSysMatchesIgnoreCaseAtAnyDepthAndTheLastWins)
{
    // Filled with zeros, so the icon name copied in below is followed by zeros within its field.
    Bytes iconSys(iconSysSize, 0);
    const std::string_view named = "Logo.ICO";
    // Written "Logo.ICO" while the file is called logo.ico, so the lookup succeeds only if it
    // ignores case.
    std::copy(named.begin(), named.end(), iconSys.begin() + iconNameOffset);
    fs::create_directories(dir_ / "save/z");
    writeFile(dir_ / "save/icon.sys", iconSys);
    writeFile(dir_ / "save/logo.ico", Bytes(10, 'i'));
    // Five bytes are too few to name an icon. It still takes over as the last icon.sys, while the
    // icon offset found through the first one stays, so the header's two offsets come from
    // different files' doing.
    writeFile(dir_ / "save/z/ICON.SYS", Bytes(5, 's'));
    ASSERT_EQ(pack("save").status, 0);

    // Name order: icon.sys, logo.ico, z/ICON.SYS.
    const Bytes container = readFile(dir_ / "save.kel");
    const ArchiveHeader header = headerOf(container);
    // Data follows its own record, so the first file starts after the 24-byte header and one
    // 56-byte record.
    const std::uint32_t iconSysData = 24 + 56;
    const std::uint32_t logoData = iconSysData + iconSysSize + 56;
    // Past the 10 bytes of logo.ico come two records, one for the folder z and one for the file
    // inside it.
    const std::uint32_t lastIconSysData = logoData + 10 + 56 + 56;
    EXPECT_EQ(header.iconOffset, logoData);
    EXPECT_EQ(header.iconSysOffset, lastIconSysData);
    // The first byte at each offset tells which file it belongs to: the first icon.sys begins with
    // 0, the second with 's', and logo.ico with 'i'.
    EXPECT_EQ(container[lastIconSysData], 's');
    EXPECT_EQ(container[logoData], 'i');
}

TEST_F(Pack, ShortIconSysStillCountsButNamesNoIcon)
{
    fs::create_directories(dir_ / "save");
    // One byte below the full size, the largest length that must still be refused as a source for
    // the icon name.
    Bytes shortSys(iconSysSize - 1, 0);
    // The name lies in its field and a.ico does exist, so a zero icon offset can be due to nothing
    // but the short length.
    std::copy_n("a.ico", 5, shortSys.begin() + iconNameOffset);
    writeFile(dir_ / "save/icon.sys", shortSys);
    writeFile(dir_ / "save/a.ico", Bytes{1});
    ASSERT_EQ(pack("save").status, 0);
    const ArchiveHeader header = headerOf(readFile(dir_ / "save.kel"));
    EXPECT_EQ(header.iconOffset, 0u);
    // a.ico sorts first, so the offset passes its record and its single byte, then the record of
    // icon.sys: 24 + 56 + 1 + 56 = 137.
    EXPECT_EQ(header.iconSysOffset, 24u + 56 + 1 + 56);
}

TEST_F(Pack, NamesTheContainerCannotHoldAreRefused)
{
    // The line field is the start of the progress line. The loop adds the name and then the
    // closing bracket or quote that suits a folder or a file.
    struct Case {
        const char* label;
        std::string name;
        bool folder;
        const char* line;
        const char* reason;
    };
    const std::string long49(49, 'n');
    const Case cases[] = {
        {"49-byte file name", long49, false, "\"./save/", "name longer than 48 bytes (49)"},
        {"49-byte folder name", long49, true, "[./save/", "name longer than 48 bytes (49)"},
        {"backslash", "a\\b", false, "\"./save/", "a backslash in the name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dir_ / "save");
        fs::create_directories(dir_ / "save");
        if (c.folder)
            fs::create_directory(dir_ / "save" / c.name);
        else
            writeFile(dir_ / "save" / c.name, Bytes{1});
        const RunResult run = pack("save");
        // The entry's progress line is printed before the refusal, so the last line of progress
        // shows how far the walk came.
        EXPECT_EQ(run.err, packingText("[./save]\n" + std::string(c.line) + c.name + (c.folder ? "]\n" : "\"\n"),
                                       "kel-x: ./save/" + c.name + ": " + c.reason + "\nerror: unsupported file name\n"));
        EXPECT_EQ(run.status, statusFor(badName));
    }

    // 48 bytes fill the field and come back whole.
    fs::remove_all(dir_ / "save");
    fs::create_directories(dir_ / "save");
    // A name of exactly 48 bytes leaves no room for a terminating zero, so a reader that counted
    // on one would run on into the bytes after the name.
    const std::string long48(48, 'm');
    writeFile(dir_ / "save" / long48, Bytes{2});
    ASSERT_EQ(pack("save").status, 0);
    fs::remove_all(dir_ / "save");
    ASSERT_EQ(extract("save").status, 0);
    EXPECT_EQ(readFile(dir_ / "save" / long48), Bytes{2});
}

TEST_F(Pack, LinksAreFollowedAndStoredAsWhatTheyLeadTo)
{
    // A second scratch folder, so that the links lead out of the tree being packed.
    TempDir outside;
    writeFile(outside / "data", Bytes{'d'});
    fs::create_directories(outside / "folder");
    writeFile(outside / "folder/inner", Bytes{'i'});
    fs::create_directories(dir_ / "save");
    fs::create_symlink(outside / "data", dir_ / "save/file-link");
    fs::create_symlink(outside / "folder", dir_ / "save/folder-link");
    ASSERT_EQ(pack("save").status, 0);
    // No trace of the links remains: file-link is a plain file record, and folder-link a folder
    // with its contents and end record. That makes five records with inner and the top end.
    EXPECT_EQ(readFile(dir_ / "save.kel"), ContainerBuilder(5)
                                               .file("file-link", {'d'})
                                               .folder("folder-link")
                                               .file("inner", {'i'})
                                               .end()
                                               .end()
                                               .bytes());
}

// Each says what it is, as the walk found it.
TEST_F(Pack, EntriesThatCannotBePackedFailAfterTheirLine)
{
    struct Case {
        const char* label;
        // A plain function pointer suffices, as the lambdas below capture nothing. They return
        // void, which GoogleTest's ASSERT macros require of the function they stand in.
        void (*make)(const fs::path& save);
        const char* line;
        const char* detail;
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& save) { ASSERT_EQ(::mkfifo((save / "pipe").c_str(), 0644), 0); },
         "\"./save/pipe\"\n", "kel-x: ./save/pipe: a FIFO\n"},
        {"dangling link", [](const fs::path& save) { fs::create_symlink("../nowhere", save / "pipe"); },
         "\"./save/pipe\"\n", "kel-x: ./save/pipe: a link that leads nowhere (to ../nowhere)\n"},
        {"link loop", [](const fs::path& save) { fs::create_symlink("pipe", save / "pipe"); },
         "\"./save/pipe\"\n", "kel-x: ./save/pipe: a link that leads round in a loop (to pipe)\n"},
        {"link cycle", [](const fs::path& save) {
             // The link leads from save/d up to save, which is still being walked. Since it leads
             // to a folder it gets a folder line, and the walk has to stop there instead of going
             // round.
             fs::create_directories(save / "d");
             fs::create_symlink("..", save / "d/up");
         },
         "[./save/d]\n[./save/d/up]\n", "kel-x: ./save/d/up: a link leads back into a folder being packed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears what the last case made. For the cycle this is safe to do because remove_all
        // deletes the link up and does not walk through it.
        fs::remove_all(dir_ / "save");
        fs::create_directories(dir_ / "save");
        c.make(dir_ / "save");
        const RunResult run = pack("save");
        EXPECT_EQ(run.err, packingText(std::string("[./save]\n") + c.line, std::string(c.detail) +
                                                                               "error: couldnt read file\n"));
        EXPECT_EQ(run.status, statusFor(readFailed));
        // No container existed before, so a failed pack must not bring one into being, not even a
        // partial one.
        EXPECT_FALSE(fs::exists(dir_ / "save.kel"));
    }
}

// One run names every entry the container cannot hold, so that a tree is mended in one
// go: after the first, the walk only lists, and the run fails with the first one's
// code, writing nothing and keeping the container that stood there.
TEST_F(Pack, EveryEntryThatCannotBeStoredIsNamedInOneRun)
{
    const Example example;
    example.writeTree(dir_ / "save");
    // A good container has to be there first; the failing runs below are checked against its bytes
    // and against the list of names beside it.
    ASSERT_EQ(pack("save").status, 0);
    const Bytes previous = readFile(dir_ / "save.kel");
    const auto names = namesIn(dir_.path());

    const fs::path save = dir_ / "save";
    writeFile(save / "sub/b\\c", "x");
    ASSERT_EQ(::mkfifo((save / "sub/fifo").c_str(), 0644), 0);
    fs::create_symlink("../gone", save / "sub/gone");
    fs::create_directories(save / "sub/deeper");
    writeFile(save / "sub/deeper" / std::string(49, 'n'), "x");
    // This folder's own name is too long, so it is reported once and the walk does not need what
    // lies inside it.
    fs::create_directories(save / "zz" / std::string(50, 'f'));
    writeFile(save / "zz" / std::string(50, 'f') / "inside", "never read");
    const std::string before = "[./save]\n\"./save/a.ico\"\n\"./save/icon.sys\"\n[./save/sub]\n";
    // Progress ends with the first refused entry. Entries found after it are reported in the
    // detail lines alone, so x.bin, which can be stored, appears nowhere.
    const std::string progress = before + "\"./save/sub/b\\c\"\n";
    // The lines follow the walk's name order: within sub that is b\c, deeper, fifo, gone, and then
    // zz after sub. The reasons are of different kinds, yet the run ends with the error of the
    // first, a bad name.
    const std::string detail = "kel-x: ./save/sub/b\\c: a backslash in the name\n"
                               "kel-x: ./save/sub/deeper/" + std::string(49, 'n') + ": name longer than 48 bytes (49)\n"
                               "kel-x: ./save/sub/fifo: a FIFO\n"
                               "kel-x: ./save/sub/gone: a link that leads nowhere (to ../gone)\n"
                               "kel-x: ./save/zz/" + std::string(50, 'f') + ": name longer than 48 bytes (50)\n";
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        RunOptions options;
        options.threads = threads;
        const RunResult run = pack("save", options);
        // The same text is expected on one thread and on four, so reading ahead must not change
        // the order of the reports.
        EXPECT_EQ(run.err, packingText(progress, detail + "error: unsupported file name\n"));
        EXPECT_EQ(run.status, statusFor(badName));
        EXPECT_EQ(readFile(dir_ / "save.kel"), previous);
        EXPECT_EQ(namesIn(dir_.path()), names);
    }

    // The first one's code, whatever the others are.
    fs::remove(save / "sub/b\\c");
    fs::remove_all(save / "sub/deeper");
    const RunResult fifoFirst = pack("save");
    // The expected detail is the tail of the earlier one from the FIFO's line on; the later
    // reports are unchanged.
    EXPECT_EQ(fifoFirst.err, packingText(before + "\"./save/sub/fifo\"\n", detail.substr(detail.find("kel-x: ./save/sub/fifo")) +
                                                                             "error: couldnt read file\n"));
    EXPECT_EQ(fifoFirst.status, statusFor(readFailed));

    // A hundred lines at most, then how many more.
    fs::remove_all(save);
    fs::create_directories(save);
    // Names of 49 + 4 = 53 bytes, ending in 1000 to 1102. The hundredth in name order ends in
    // 1099, which leaves three for the closing count.
    for (int i = 0; i < 103; ++i)
        writeFile(save / (std::string(49, 'n') + std::to_string(1000 + i)), "x");
    const RunResult many = pack("save");
    // The 4 are the heading, its blank line, the line of the top folder and that of the first
    // refused file. The 100 are the reports, and the 2 are "and 3 more" and the error line.
    EXPECT_EQ(std::count(many.err.begin(), many.err.end(), '\n'),
              std::count(banner().begin(), banner().end(), '\n') + 4 + 100 + 2);
    EXPECT_TRUE(many.err.ends_with("1099: name longer than 48 bytes (53)\nand 3 more\nerror: unsupported file name\n"))
        << many.err;
}

TEST_F(Pack, AFailingRepackKeepsThePreviousContainerWhole)
{
    // Each make function adds one entry that cannot be packed to a tree that otherwise can.
    struct Case {
        const char* label;
        void (*make)(const fs::path& save);
    };
    const Case cases[] = {
        {"49-byte name", [](const fs::path& save) { writeFile(save / std::string(49, 'n'), "x"); }},
        {"fifo", [](const fs::path& save) { ASSERT_EQ(::mkfifo((save / "pipe").c_str(), 0644), 0); }},
        {"dangling link", [](const fs::path& save) { fs::create_symlink("nowhere", save / "link"); }},
        {"link cycle", [](const fs::path& save) { fs::create_symlink("..", save / "sub/up"); }},
        {"file too large", [](const fs::path& save) {
             writeFile(save / "big", Bytes{});
             // Growing an empty file by resizing it makes it sparse, so 4 GiB cost next to no disk
             // space. 1 << 32 is the first size that no longer fits in 32 bits.
             fs::resize_file(save / "big", std::uintmax_t{1} << 32);
         }},
    };
    const Example example;
    example.writeTree(dir_ / "save");
    ASSERT_EQ(pack("save").status, 0);
    const Bytes previous = readFile(dir_ / "save.kel");
    // Mode 0640 is unlike what a newly created file commonly gets, so it shows whether the old
    // file's mode is carried over.
    fs::permissions(dir_ / "save.kel", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto names = namesIn(dir_.path());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dir_ / "save");
        example.writeTree(dir_ / "save");
        // Makes the tree differ from the one in the container, so that a replacement cannot be
        // mistaken for the old bytes.
        writeFile(dir_ / "save/new", "changed");
        c.make(dir_ / "save");
        EXPECT_NE(pack("save").status, 0);
        EXPECT_EQ(readFile(dir_ / "save.kel"), previous);
        EXPECT_EQ(fs::status(dir_ / "save.kel").permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        // The same names as before mean that no temporary file was left behind.
        EXPECT_EQ(namesIn(dir_.path()), names);
    }

    // Once the tree packs again, the new container replaces the old one whole and
    // keeps its mode bits.
    fs::remove_all(dir_ / "save");
    example.writeTree(dir_ / "save");
    writeFile(dir_ / "save/new", "changed");
    ASSERT_EQ(pack("save").status, 0);
    const Bytes replaced = readFile(dir_ / "save.kel");
    // The example's six records plus one for the file new, whose content "changed" is 7 bytes
    // long: the container grows by 56 + 7 = 63.
    EXPECT_EQ(headerOf(replaced).entryCount, 7u);
    EXPECT_EQ(replaced.size(), previous.size() + 56 + 7);
    EXPECT_EQ(fs::status(dir_ / "save.kel").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(namesIn(dir_.path()), names);
}

// A pack replaces only a container or an empty file: "kel-x a report.pdf" beside a
// folder "report" must not turn the document into a container.
TEST_F(Pack, OnlyAContainerOrAnEmptyFileIsReplaced)
{
    const Example example;
    example.writeTree(dir_ / "report");
    // The before field is what stands under the container's name when the pack starts, and
    // replaced tells whether the pack may write over it.
    struct Case {
        const char* label;
        Bytes before;
        bool replaced;
    };
    const Bytes magic(containerMagic.begin(), containerMagic.end());
    const Case cases[] = {
        {"a document", Bytes{'%', 'P', 'D', 'F', '-', '1', '.', '7', '\n'}, false},
        {"shorter than the magic", Bytes{'k', 'E', 'l'}, false},
        {"the magic but one byte", [&] { Bytes b = magic; b[7] = 1; return b; }(), false},
        {"an empty file", Bytes{}, true},
        {"the magic alone", magic, true},
        {"a container", example.container(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(dir_ / "report.pdf", c.before);
        // The argument has to be report.pdf here, and the folder packed for it is report.
        const RunResult run = pack("report.pdf");
        if (c.replaced) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(readHead(dir_ / "report.pdf", magic.size()), magic) << run.err;
            EXPECT_EQ(headerOf(readFile(dir_ / "report.pdf")).entryCount, 6u);
            continue;
        }
        EXPECT_EQ(run.status, statusFor(writeFailed));
        // The progress is empty: the refusal comes before the top folder's line, so no time is
        // spent on reading a tree whose container could not be put in place.
        EXPECT_EQ(run.err, packingText("", "kel-x: report.pdf: not a kel container, so it is left as it is\n"
                                           "error: couldnt write file\n"));
        EXPECT_EQ(readFile(dir_ / "report.pdf"), c.before);
        EXPECT_EQ(namesIn(dir_.path()), (std::vector<std::string>{"report", "report.pdf"}));
    }

    // Followed through a link, as the replacement is: the document behind it stays.
    writeFile(dir_ / "doc", "text");
    fs::create_symlink("doc", dir_ / "linked.kel");
    example.writeTree(dir_ / "linked");
    EXPECT_EQ(pack("linked").status, statusFor(writeFailed));
    EXPECT_EQ(readFile(dir_ / "doc"), Bytes({'t', 'e', 'x', 't'}));
}

// Killed at any moment, a pack leaves the old container or the whole new one under
// the name, and nothing beside it.
TEST_F(Pack, AKilledPackLeavesTheOldContainerOrTheNewOne)
{
    fs::create_directories(dir_ / "save");
    // 25 files of 4 MiB make a container of about 100 MiB, large enough that kills spread over the
    // run can land in the middle of the writing.
    for (std::uint32_t i = 0; i < 25; ++i)
        writeFile(dir_ / "save" / std::to_string(i), randomBytes(4 << 20, i));
    ASSERT_EQ(pack("save").status, 0);
    const Bytes old = readFile(dir_ / "save.kel");
    // Same length, other bytes: the old and the new container have equal sizes, so a mixture of
    // the two would show up in the contents and not in the length.
    writeFile(dir_ / "save/7", randomBytes(4 << 20, 99));

    // How long a whole pack takes here, to spread the kills over it.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(pack("save").status, 0);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const Bytes fresh = readFile(dir_ / "save.kel");
    // If both were equal, the comparison in the loop would hold whatever happened.
    ASSERT_NE(fresh, old);
    const auto names = namesIn(dir_.path());

    // A fixed seed gives the same sequence of draws each time; the delays still vary with how long
    // the measured pack took.
    std::minstd_rand random(5);
    int sawOld = 0;
    for (int kill = 0; kill < 12; ++kill) {
        SCOPED_TRACE(kill);
        // Puts the old container back, since an earlier round may have run far enough to replace
        // it.
        writeFile(dir_ / "save.kel", old);
        RunOptions options;
        // The remainder lies between 0 and the measured time inclusive, and the + 1 also keeps the
        // divisor from being zero.
        options.killAfterMicroseconds = static_cast<unsigned>(random() % static_cast<unsigned>(took.count() + 1));
        // The run's status is not looked at, because the pack may be killed or may finish before
        // the kill comes.
        pack("save", options);
        const Bytes now = readFile(dir_ / "save.kel");
        EXPECT_TRUE(now == old || now == fresh);
        sawOld += now == old;
        EXPECT_EQ(namesIn(dir_.path()), names);
    }
    // If every round ended with the new container, the kills would have come too late to test
    // anything.
    EXPECT_GT(sawOld, 0);
}

TEST_F(Pack, AContainerNameThatIsALinkStaysALink)
{
    fs::create_directories(dir_ / "save");
    writeFile(dir_ / "save/f", Bytes{1});
    fs::create_directories(dir_ / "store");
    // The target starts as an empty folder's container, which a pack may replace and which differs
    // from what this pack writes.
    writeFile(dir_ / "store/real.kel", ContainerBuilder(1).end().bytes());
    fs::create_symlink("store/real.kel", dir_ / "save.kel");
    ASSERT_EQ(pack("save").status, 0);
    EXPECT_TRUE(fs::is_symlink(dir_ / "save.kel"));
    EXPECT_EQ(fs::read_symlink(dir_ / "save.kel"), "store/real.kel");
    EXPECT_EQ(readFile(dir_ / "store/real.kel"), ContainerBuilder(2).file("f", {1}).end().bytes());
    // The new file has to be put in place in the target's folder, and this shows that nothing else
    // stays there.
    EXPECT_EQ(namesIn(dir_ / "store"), std::vector<std::string>{"real.kel"});

    // A device is written into, never replaced.
    fs::remove(dir_ / "save.kel");
    fs::create_symlink("/dev/null", dir_ / "save.kel");
    ASSERT_EQ(pack("save").status, 0);
    // A run as root would be able to rename a regular file over the device, so the device itself
    // is checked as well as the link.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "save.kel"));
}

TEST_F(Pack, AbsoluteAndDotArgumentsRoundTripFromAnotherFolder)
{
    const Example example;
    example.writeTree(dir_ / "work/game");
    fs::create_directories(dir_ / "elsewhere");
    const std::string absolute = (dir_ / "work/game").string();
    for (const std::string& argument : {absolute, absolute + ".kel"}) {
        SCOPED_TRACE(argument);
        // Run from a folder that is neither the tree's nor its parent's, so a result that depended
        // on the working folder would turn up in the wrong place.
        const RunResult packed = runKelx(dir_ / "elsewhere", {"a", argument});
        // Absolute paths are printed as they are, without the "./" that goes before relative ones.
        EXPECT_EQ(packed.err, packingText("[" + absolute + "]\n\"" + absolute + "/a.ico\"\n\"" + absolute +
                                              "/icon.sys\"\n[" + absolute + "/sub]\n\"" + absolute + "/sub/x.bin\"\n",
                                          "\ndone\n"));
        EXPECT_EQ(headerOf(readFile(dir_ / "work/game.kel")).entryCount, 6u);
        // Moved aside and not deleted: extraction makes the folder anew, and the original stays
        // for the comparison. It is moved back below for the argument's second form.
        fs::rename(dir_ / "work/game", dir_ / "work/original");
        const RunResult unpacked = runKelx(dir_ / "elsewhere", {"x", argument});
        ASSERT_EQ(unpacked.status, 0) << unpacked.err;
        EXPECT_EQ(snapshot(dir_ / "work/game"), snapshot(dir_ / "work/original"));
        fs::remove_all(dir_ / "work/game");
        fs::rename(dir_ / "work/original", dir_ / "work/game");
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));

    // "./game" is the folder game, not a container of that name.
    for (const char* argument : {"./game", "./game.kel", ".//./game"}) {
        SCOPED_TRACE(argument);
        // Removed before each argument, so that the container read afterwards must have been
        // written by this one.
        fs::remove(dir_ / "work/game.kel");
        const RunResult packed = runKelx(dir_ / "work", {"a", argument});
        ASSERT_EQ(packed.status, 0) << packed.err;
        EXPECT_TRUE(packed.err.find("[./game]\n") != std::string::npos) << packed.err;
        EXPECT_EQ(headerOf(readFile(dir_ / "work/game.kel")).entryCount, 6u);
    }
}

// Without /proc and without root's privilege an unnamed file cannot be linked in, so
// a named temporary beside the container serves, and goes again on failure. Hiding
// /proc takes a mount namespace of its own, so this runs as root only.
TEST_F(Pack, ANamedTemporaryServesWhereNoUnnamedFileCanBeLinkedIn)
{
    if (::geteuid() != 0 || std::system("command -v unshare >/dev/null && command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs root, unshare and setpriv to hide /proc from an unprivileged run";
#ifdef KELX_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime reads its options and threads through /proc, which this test hides";
#endif
    // The pack will run as user 65534, who has to create a temporary file in this folder and
    // replace the container there.
    fs::permissions(dir_.path(), fs::perms::all);
    const fs::path program = dir_ / "kel-x";
    fs::copy_file(programPath(), program);
    fs::permissions(program, fs::perms::all);
    // The shell gets the program's path as $0, which spares quoting it inside the script. The
    // mount comes first, while the process still has root's rights, and setpriv drops them before
    // the program starts.
    const auto packWithoutProc = [&] {
        return runCommand(dir_.path(), {"unshare", "-m", "sh", "-c",
                                        "mount -t tmpfs none /proc && exec setpriv --reuid=65534 --regid=65534 "
                                        "--clear-groups \"$0\" a save",
                                        program.string()});
    };
    fs::create_directories(dir_ / "save");
    fs::permissions(dir_ / "save", fs::perms::all);
    writeFile(dir_ / "save/f", Bytes{1});
    writeFile(dir_ / "save.kel", ContainerBuilder(1).end().bytes());
    fs::permissions(dir_ / "save.kel", fs::perms::all);
    // Recorded before the FIFO goes into save, which does not matter as the names are those of the
    // scratch folder itself.
    const auto names = namesIn(dir_.path());

    // The FIFO makes the first run fail after the pack has begun, which tests that the named
    // temporary is removed on failure.
    ASSERT_EQ(::mkfifo((dir_ / "save/pipe").c_str(), 0644), 0);
    const RunResult failed = packWithoutProc();
    // Status 127 means a command was not found, and output without the heading means the program
    // did not get as far as packing. Both say something about the machine, not about packing, so
    // the test is skipped.
    if (failed.status == 127 || failed.err.find("archive files") == std::string::npos)
        GTEST_SKIP() << "cannot hide /proc here: " << failed.err;
    EXPECT_EQ(failed.status, statusFor(readFailed));
    EXPECT_EQ(readFile(dir_ / "save.kel"), ContainerBuilder(1).end().bytes());
    EXPECT_EQ(namesIn(dir_.path()), names);

    fs::remove(dir_ / "save/pipe");
    const RunResult packed = packWithoutProc();
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(readFile(dir_ / "save.kel"), ContainerBuilder(2).file("f", {1}).end().bytes());
    EXPECT_EQ(namesIn(dir_.path()), names);
}

// Each level lets go of its folder before it enters a subfolder.
TEST_F(Pack, ADeepTreePacksAndUnpacksWithFewDescriptors)
{
    // 3,000 bytes below the scratch folder, which only a relative path reaches.
    const WorkingFolder here(dir_.path());
    std::string deepest = "save";
    ASSERT_EQ(::mkdir(deepest.c_str(), 0777), 0);
    // One mkdir per level, since mkdir creates only the last part of a path. The path grows by two
    // characters each time, to 4 + 2 * 1500 = 3004.
    for (int level = 0; level < 1500; ++level) {
        deepest += "/d";
        ASSERT_EQ(::mkdir(deepest.c_str(), 0777), 0);
    }
    writeFile(deepest + "/f", "bottom");
    // The name top sorts after d, so it is packed once the walk is back from all the levels below.
    // A folder that was let go of must therefore be found again and carried on with at the right
    // entry.
    writeFile(dir_ / "save/d/top", "top");
    RunOptions options;
    // Far fewer than the 1500 levels, so holding one descriptor open per level would fail early.
    options.descriptors = 32;
    const RunResult packed = pack("save", options);
    // Shows the last 300 characters at most: with a progress line per level and paths of up to
    // 3,000 characters, the whole text runs to megabytes.
    ASSERT_EQ(packed.status, 0) << packed.err.substr(packed.err.size() - std::min<std::size_t>(packed.err.size(), 300));
    fs::rename(dir_ / "save", dir_ / "original");
    const RunResult unpacked = runKelx(dir_.path(), {"x", "save"}, options);
    ASSERT_EQ(unpacked.status, 0) << unpacked.err.substr(unpacked.err.size() - std::min<std::size_t>(unpacked.err.size(), 300));
    // The relative path now leads into the extracted tree, as the original was renamed.
    EXPECT_EQ(readFile(deepest + "/f"), Bytes({'b', 'o', 't', 't', 'o', 'm'}));
    EXPECT_EQ(readFile(dir_ / "save/d/top"), Bytes({'t', 'o', 'p'}));
}

// Room is set aside on the disk ahead of a container as it grows, so a container
// whose writer did not give back what it left unfilled would hold up to a step more
// than its bytes: a small one and one of several steps (small files, written from
// memory), on one thread and on eight.
TEST_F(Pack, AContainerHoldsNoMoreRoomThanItsBytesNeed)
{
    // One file of 10 bytes gives a container of 24 + 2 * 56 + 10 = 146 bytes; 320 files of 64 KiB
    // give about 20 MiB.
    for (const std::uint32_t files : {1u, 320u}) {
        fs::remove_all(dir_ / "save");
        fs::create_directories(dir_ / "save");
        for (std::uint32_t i = 0; i < files; ++i)
            writeFile(dir_ / "save" / fs::path(std::to_string(1000 + i)), randomBytes(files == 1 ? 10 : 64 << 10, i));
        for (const unsigned threads : {1u, 8u}) {
            SCOPED_TRACE(testing::Message() << files << " files on " << threads << " threads");
            RunOptions options;
            options.threads = threads;
            ASSERT_EQ(pack("save", options).status, 0);
            struct stat st{};
            ASSERT_EQ(::stat((dir_ / "save.kel").c_str(), &st), 0);
            // Within a page and the file system's own blocks for its layout.
            EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512,
                      static_cast<std::uint64_t>(st.st_size) + (64 << 10));
        }
    }
}

TEST_F(Pack, TheContainerIsNeverPackedIntoItself)
{
    fs::create_directories(dir_ / "save");
    writeFile(dir_ / "save/f", Bytes{1});
    // The container "save/.kel" lies in the folder "./save/" that it packs.
    const RunResult run = pack("save/.kel");
    ASSERT_EQ(run.status, 0) << run.err;
    // Cutting ".kel" off the argument leaves "save/", and joining a name to it adds another slash,
    // hence the double one in "./save//f".
    EXPECT_EQ(run.err, packingText("[./save/]\n\"./save//f\"\n", "\ndone\n"));
    // Two records, f and the end record: had the container been taken in as well, the name .kel
    // would sort ahead of f and add a third.
    EXPECT_EQ(readFile(dir_ / "save/.kel"), ContainerBuilder(2).file("f", {1}).end().bytes());
}

TEST_F(Pack, FilesOfFourGibibytesAreTooLarge)
{
    fs::create_directories(dir_ / "save");
    writeFile(dir_ / "save/big", Bytes{});
    fs::resize_file(dir_ / "save/big", std::uintmax_t{1} << 32);  // sparse: takes no space
    // The size alone decides, so the test does not have to wait for 4 GiB to be read.
    const RunResult run = pack("save");
    EXPECT_EQ(run.err, packingText("[./save]\n\"./save/big\"\n", "kel-x: ./save/big: 4 GiB or more (4294967296 bytes)\n"
                                                                "error: file too large\n"));
    EXPECT_EQ(run.status, statusFor(tooLarge));
    EXPECT_FALSE(fs::exists(dir_ / "save.kel"));
}

TEST_F(Pack, FilesPastTwoGibibytesPackAndExtract)
{
    const std::uint64_t size = 3ull << 30;
    // Room for three copies of 3 GiB: the tree, the container and the extracted tree.
    if (scratchSpace() < 3 * size)
        GTEST_SKIP() << "needs 9 GiB of scratch space";
    fs::create_directories(dir_ / "save");
    writeSparseMarked(dir_ / "save/big", size);
    writeFile(dir_ / "save/icon.sys", Bytes(iconSysSize, 0));  // named after it: offset past 3 GiB
    ASSERT_EQ(pack("save").status, 0);
    // The offset is 3221225608, beyond 2147483647, so it would come out wrong if it passed through
    // a signed 32-bit value. Just the header is read back here, not the whole container.
    EXPECT_EQ(headerOf(readHead(dir_ / "save.kel", headerSize)).iconSysOffset, 24 + 56 + size + 56);
    fs::rename(dir_ / "save", dir_ / "original");
    ASSERT_EQ(extract("save").status, 0);
    EXPECT_TRUE(sameContents(dir_ / "save/big", dir_ / "original/big"));
}

TEST_F(Pack, AFullDiskIsNeverDone)
{
    fs::create_directories(dir_ / "save");
    writeFile(dir_ / "save/f", Bytes(10, 1));
    // The user may point the container anywhere, a full device included.
    fs::create_symlink("/dev/full", dir_ / "save.kel");
    // /dev/full accepts being opened and fails each write with "No space left on device", so the
    // error shows up while the container is written and not when it is opened.
    const RunResult run = pack("save");
    EXPECT_EQ(run.err, packingText("[./save]\n\"./save/f\"\n", "kel-x: save.kel: No space left on device\n"
                                                              "error: couldnt write file\n"));
    EXPECT_EQ(run.status, statusFor(writeFailed));
}

// A log appended to all through the pack: the pack fails on it, on one thread and on
// eight, and the container that stood there stays as it was.
TEST_F(Pack, AFileAppendedToThroughoutItsPackFails)
{
    const Example example;
    example.writeTree(dir_ / "save");
    ASSERT_EQ(pack("save").status, 0);
    const Bytes previous = readFile(dir_ / "save.kel");
    // 64 MiB take long enough to read that several appends fall within the read.
    writeFile(dir_ / "save/log.bin", randomBytes(64 << 20, 3));
    for (const unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        // Shared with the appending thread and read there on each turn, so it has to be atomic.
        std::atomic<bool> packing{true};
        std::thread appender([&] {
            const int log = ::open((dir_ / "save/log.bin").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            const Bytes line(4096, '+');
            // Ends when the pack is over, when the file could not be opened, or when a write
            // fails, so the join below cannot wait forever.
            while (log >= 0 && packing && ::write(log, line.data(), line.size()) > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            ::close(log);
        });
        RunOptions options;
        options.threads = threads;
        const RunResult run = pack("save", options);
        packing = false;
        // The thread has to be joined before it goes out of scope, as destroying a joinable
        // std::thread ends the whole program.
        appender.join();
        EXPECT_EQ(run.status, statusFor(readFailed));
        // The log's progress line must stand directly before the complaint. The numbers in the
        // brackets depend on timing, so the text is checked on both sides of them and not as a
        // whole.
        EXPECT_NE(run.err.find("\"./save/log.bin\"\nkel-x: ./save/log.bin: changed while it was read ("), std::string::npos)
            << run.err;
        EXPECT_TRUE(run.err.ends_with(" now)\nerror: couldnt read file\n")) << run.err;
        EXPECT_EQ(readFile(dir_ / "save.kel"), previous);
        EXPECT_EQ(namesIn(dir_.path()), (std::vector<std::string>{"save", "save.kel"}));
    }
}

// Runs as an unprivileged user where the tests run as root, since root reads anything.
// That user may not reach the build folder, so it runs a copy in the scratch folder.
TEST_F(Pack, UnreadableFilesAndFoldersAreReadFailures)
{
    RunOptions options;
    // An ordinary user is refused by the permissions themselves, so the switch to another user and
    // the copied program are needed under root only.
    if (::geteuid() == 0) {
        options.uid = 65534;
        fs::permissions(dir_.path(), fs::perms::all);
        options.program = dir_ / "kel-x";
        fs::copy_file(programPath(), *options.program);
        fs::permissions(*options.program, fs::perms::all);
    }
    struct Case {
        const char* entry;
        const char* lines;
    };
    // "file" comes before "folder": a folder that cannot be listed fails after the
    // file has been packed.
    for (const Case& c : {Case{"file", "[./save]\n\"./save/file\"\nkel-x: ./save/file: Permission denied\n"},
                          Case{"folder", "[./save]\n\"./save/file\"\n[./save/folder]\n"
                                         "kel-x: ./save/folder: Permission denied\n"}}) {
        SCOPED_TRACE(c.entry);
        fs::remove_all(dir_ / "save");
        fs::create_directories(dir_ / "save/folder");
        writeFile(dir_ / "save/file", Bytes{1});
        fs::permissions(dir_ / "save" / c.entry, fs::perms::none);
        const RunResult run = pack("save", options);
        // Restored before anything else can end the round, so that remove_all can list the folder
        // again, also when the tests do not run as root.
        fs::permissions(dir_ / "save" / c.entry, fs::perms::owner_all);
        if (run.status == 127)
            GTEST_SKIP() << "user 65534 cannot run the program copied to " << dir_.path()
                         << " (a scratch folder mounted noexec, or no such user)";
        EXPECT_EQ(run.err, packingText(c.lines, "error: couldnt read file\n"));
        EXPECT_EQ(run.status, statusFor(readFailed));
    }
}

}  // namespace
}  // namespace kelx

namespace kelx {
namespace {

using namespace test;

// A small tmpfs stands in for a full disk. Mounting needs root; elsewhere it skips.
class FullDisk : public ::testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running, but TearDown still runs, which is why a
    // successful mount is recorded.
    void SetUp() override
    {
        fs::create_directories(disk_);
        const std::string mount = "mount -t tmpfs -o size=64k kelx-test " + disk_.string() + " 2>/dev/null";
        if (std::system(mount.c_str()) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here";
        mounted_ = true;
        fs::create_directories(dir_ / "save");
        // 200,000 random bytes against 64 KiB of disk, or 65,536 bytes: neither the file nor a
        // container holding it can fit.
        writeFile(dir_ / "save/big", randomBytes(200'000, 3));
    }
    // Runs before the members are destroyed, so the disk is unmounted while the scratch folder
    // that holds its mount point still exists.
    void TearDown() override
    {
        if (mounted_)
            (void)std::system(("umount " + disk_.string()).c_str());
    }

    TempDir dir_;
    // Initialised from dir_, so it has to be declared after it.
    fs::path disk_ = dir_ / "disk";
    bool mounted_ = false;
};

TEST_F(FullDisk, PackingOntoItFailsAndKeepsThePreviousContainer)
{
    // The container lands in the tmpfs; the tree it packs is reached through a link.
    fs::create_symlink(dir_ / "save", disk_ / "save");
    // 80 bytes, small enough to leave nearly the whole disk free. The later failure is then due to
    // the new container and not to the old one.
    const Bytes previous = ContainerBuilder(1).end().bytes();
    writeFile(disk_ / "save.kel", previous);
    const RunResult run = runKelx(dir_.path(), {"a", "disk/save"});
    EXPECT_EQ(run.err, packingText("[./disk/save]\n\"./disk/save/big\"\n",
                                   "kel-x: disk/save.kel: No space left on device\nerror: couldnt write file\n"));
    EXPECT_EQ(run.status, statusFor(writeFailed));
    EXPECT_EQ(readFile(disk_ / "save.kel"), previous);
    // The link save and the old save.kel; a temporary left on the full disk would make three.
    EXPECT_EQ(std::distance(fs::directory_iterator(disk_), fs::directory_iterator()), 2);
}

// A file that cannot fit on a small disk fails on several threads as on one: the same
// text and code. It stands first: files under way compete for the space, so where
// smaller ones came before it, one of them could be the first to find none.
TEST_F(FullDisk, ManyThreadsFailOnItAsOneDoes)
{
    fs::remove_all(dir_ / "save");
    fs::create_directories(dir_ / "save");
    writeFile(dir_ / "save/a-big", randomBytes(200'000, 3));
    for (std::uint32_t i = 0; i < 20; ++i)
        writeFile(dir_ / "save" / ('c' + std::to_string(i)), randomBytes(1000, i));
    // Packing happens in the scratch folder, which has room. The small disk comes in when save
    // becomes a link to it, so that the extraction writes there.
    ASSERT_EQ(runKelx(dir_.path(), {"a", "save"}).status, 0);
    fs::remove_all(dir_ / "save");
    fs::create_symlink(disk_, dir_ / "save");
    std::string reference;
    for (const unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        // Empties the disk without unmounting it, so both thread counts start with the same free
        // space.
        for (const auto& entry : fs::directory_iterator(disk_))
            fs::remove_all(entry.path());
        std::string setting = "KELX_THREADS=";
        setting += std::to_string(threads);
        const RunResult run = runCommand(dir_.path(), {"env", setting, programPath(), "x", "save"});
        EXPECT_EQ(run.status, statusFor(writeFailed));
        EXPECT_TRUE(run.err.ends_with("[./save]\n\"./save/a-big\"\nkel-x: ./save/a-big: No space left on device\n"
                                      "error: couldnt write file\n"))
            << run.err;
        if (threads == 1)
            reference = run.err;
        // Trivially true for one thread, which supplies the reference; the comparison counts for
        // eight.
        EXPECT_EQ(run.err, reference);
    }
}

// Files compete for the space on several threads, so which one fails first may
// vary; but whatever stands after it is whole.
TEST_F(FullDisk, OnlyWholeFilesStandAfterTheFailingOne)
{
    fs::remove_all(dir_ / "save");
    fs::create_directories(dir_ / "save");
    std::vector<Bytes> contents;
    // Sixty files of 6000 to 6059 bytes, 361,770 in all, so the disk fills up after a few of them.
    // The lengths and seeds differ, so one file's contents cannot pass for another's.
    for (std::uint32_t i = 0; i < 60; ++i) {
        contents.push_back(randomBytes(6000 + i, i));
        writeFile(dir_ / "save" / ('f' + std::to_string(100 + i)), contents.back());
    }
    ASSERT_EQ(runKelx(dir_.path(), {"a", "save"}).status, 0);
    fs::remove_all(dir_ / "save");
    fs::create_symlink(disk_, dir_ / "save");
    for (const unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        for (const auto& entry : fs::directory_iterator(disk_))
            fs::remove_all(entry.path());
        RunOptions options;
        options.threads = threads;
        const RunResult run = runKelx(dir_.path(), {"x", "save"}, options);
        EXPECT_EQ(run.status, statusFor(writeFailed));
        const std::size_t at = run.err.rfind("kel-x: ./save/f");
        ASSERT_NE(at, std::string::npos) << run.err;
        // The text searched for is 15 characters long, so the three digits after it are the file's
        // number: "f108" gives 108 - 100 = 8. Names from f100 to f159 have equal length, which
        // makes name order the same as number order.
        const int failing = std::stoi(run.err.substr(at + 15, 3)) - 100;
        EXPECT_TRUE(run.err.ends_with(": No space left on device\nerror: couldnt write file\n")) << run.err;
        for (int i = failing + 1; i < 60; ++i) {
            const fs::path file = disk_ / ('f' + std::to_string(100 + i));
            // A later file may be missing, as it may not have been started or may have found no
            // space. If it is there, it must be complete.
            if (fs::exists(file)) {
                EXPECT_EQ(readFile(file), contents[static_cast<std::size_t>(i)]) << file;
            }
        }
    }
}

TEST_F(FullDisk, ExtractingOntoItFails)
{
    ASSERT_EQ(runKelx(dir_.path(), {"a", "save"}).status, 0);
    fs::remove_all(dir_ / "save");
    fs::create_symlink(disk_, dir_ / "save");  // the top folder may be a link
    const RunResult run = runKelx(dir_.path(), {"x", "save"});
    EXPECT_EQ(run.status, statusFor(writeFailed));
    EXPECT_TRUE(run.err.ends_with("\"./save/big\"\nkel-x: ./save/big: No space left on device\n"
                                  "error: couldnt write file\n"))
        << run.err;
}

// Files read ahead on several threads give what one thread gives: the same container,
// byte for byte, and the same console text; and where a file cannot be read, the same
// text up to it and the same code.
class PackThreads : public ::testing::Test {
protected:
    // The options are taken by value, so setting the thread count here does not change the set
    // that the caller uses again for its next run.
    RunResult packWith(unsigned threads, const fs::path& cwd, RunOptions options = {})
    {
        options.threads = threads;
        return runKelx(cwd, {"a", "save"}, options);
    }

    TempDir dir_;
};

TEST_F(PackThreads, ManyThreadsPackAsOneDoes)
{
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        fs::remove_all(dir_ / "save");
        writeRandomTree(dir_ / "save", seed, 300, {}, NameRules::posix);
        // Read ahead and met by the writer itself, side by side.
        writeFile(dir_ / "save/large.bin", randomBytes(300'000, seed));
        // Declared inside the seed's loop, so each tree is compared with its own single-threaded
        // run, which comes first in the list below.
        Bytes reference;
        std::string text;
        for (const unsigned threads : {1u, 2u, 8u}) {
            SCOPED_TRACE(threads);
            const RunResult run = packWith(threads, dir_.path());
            ASSERT_EQ(run.status, 0) << run.err;
            if (threads == 1) {
                reference = readFile(dir_ / "save.kel");
                text = run.err;
            }
            EXPECT_EQ(readFile(dir_ / "save.kel"), reference);
            EXPECT_EQ(run.err, text);
        }
    }
}

TEST_F(PackThreads, AFileThatCannotBeReadEndsTheRunAsOneThreadEndsIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to pack as another user";
    constexpr unsigned nobody = 65534;
    writeRandomTree(dir_ / "save", 9, 300, {}, NameRules::posix);
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "save")) {
        if (entry.is_regular_file())
            files.push_back(entry.path());
    }
    // Directory iteration has no fixed order, so without sorting the fixed seed below could pick
    // different files on another machine.
    std::sort(files.begin(), files.end());
    ASSERT_GT(files.size(), 20u);
    // A scratch folder that user can write the container in, and a program it can run.
    fs::permissions(dir_.path(), fs::perms::all);
    RunOptions options;
    options.uid = nobody;
    options.program = dir_ / "kel-x";
    fs::copy_file(programPath(), *options.program);
    fs::permissions(*options.program, fs::perms::all);

    std::minstd_rand random(5);
    for (int round = 0; round < 4; ++round) {
        // The pick may fall anywhere in the tree, so the failure can come early or late in the
        // read-ahead.
        const fs::path locked = files[random() % files.size()];
        SCOPED_TRACE(locked);
        fs::permissions(locked, fs::perms::none);
        std::string reference;
        for (const unsigned threads : {1u, 8u}) {
            const RunResult run = packWith(threads, dir_.path(), options);
            EXPECT_EQ(run.status, statusFor(readFailed));
            EXPECT_TRUE(run.err.ends_with(": Permission denied\nerror: couldnt read file\n")) << run.err;
            // The one-thread run supplies the reference, and eight threads must stop at the same
            // progress line although they may already have read files beyond it.
            if (threads == 1)
                reference = run.err;
            EXPECT_EQ(run.err, reference);
        }
        // Readable by others again, as user 65534 must be able to read it in the next round;
        // otherwise two files would be locked at once.
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
    }
    // There was no container at the start and each run failed, so there must be none now.
    EXPECT_FALSE(fs::exists(dir_ / "save.kel"));
}

}  // namespace
}  // namespace kelx
