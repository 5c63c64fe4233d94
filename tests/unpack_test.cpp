// Extraction, driven through the built program for exact console text, exit status and
// what lands on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <random>
#include <thread>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "container/format.h"
#include "kelx/result.h"
#include "container/unpack.h"
#include "platform/console.h"
#include "tests/memory_fs.h"
#include "tests/support.h"

namespace kelx {
namespace {

using namespace test;

// Every test gets its own temporary folder and runs the program with that folder as its working
// directory. That is why the expected messages name "./save" and "save.kel" with no absolute path.
class Unpack : public ::testing::Test {
protected:
    RunResult extract(const std::string& argument) { return runKelx(dir_.path(), {"x", argument}); }
    void store(const std::string& name, const Bytes& container) { writeFile(dir_ / name, container); }
    // Looks at the name itself and not through a link, so a dangling link counts as existing. The
    // error_code overload turns a missing path into false, where the other would throw on some
    // failures.
    bool exists(const std::string& relative) const
    {
        std::error_code ignored;
        return fs::exists(fs::symlink_status(dir_ / relative, ignored));
    }

    TempDir dir_;
};

// Builds the whole expected error stream: banner, heading, progress lines, then the ending. Tests
// compare it with EXPECT_EQ, so a line too many or out of order fails them as surely as a missing
// one.
std::string extractionText(std::string_view progress, std::string_view ending)
{
    return std::string(banner()) + "extract files...\n\n" + std::string(progress) + std::string(ending);
}

// Progress goes to the error stream in container order, folders in brackets and files in quotes,
// while standard output stays empty.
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
        // Without this the second form could pass on the file that the first one left behind.
        fs::remove_all(dir_ / "game");
        const RunResult run = extract(argument);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readFile(dir_ / "game/f"), (Bytes{1, 2}));
    }
}

// "save/" has to find save.kel and also report the folder as "./save", so the separator must be
// gone before either name is formed.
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
    // The planted file is longer than the entry, 9000 bytes against 5000, so writing over it
    // without dropping the old tail would show up in the comparison.
    writeFile(dir_ / "save/f", Bytes(9000, 'z'));
    // A name the container does not hold. It must survive, because extraction merges into a folder
    // that is already there and does not empty it first.
    writeFile(dir_ / "save/kept", Bytes{1});
    ASSERT_EQ(extract("save").status, 0);
    EXPECT_EQ(readFile(dir_ / "save/f"), Bytes(5000, 'a'));
    EXPECT_TRUE(exists("save/kept"));

    // The file that replaces another takes the mode a file made anew takes, under the
    // user's mask, not the old one's.
    const mode_t mask = ::umask(027);
    // 0604 differs from the expected 0640, so a mode carried over from the old file would be
    // noticed. The expected value is 0666 with the mask 027 taken out: 0666 & ~027 = 0640.
    ASSERT_EQ(::chmod((dir_ / "save/f").c_str(), 0604), 0);
    const RunResult replaced = extract("save");
    ::umask(mask);
    ASSERT_EQ(replaced.status, 0);
    struct stat st = {};
    ASSERT_EQ(::stat((dir_ / "save/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(dir_ / "save/f"), Bytes(5000, 'a'));
}

// A file that stood at an entry's name is replaced only by a whole one: a cut
// container or a killed run leaves it as it was, and nothing beside it.
TEST_F(Unpack, AFileIsReplacedOnlyByAWholeOne)
{
    // Three different seeds and sizes, so the bytes found at a name tell which of the three files
    // stands there.
    const Bytes mine = randomBytes(9000, 21);
    const Bytes theirs = randomBytes(6000, 22);
    const Bytes contents = randomBytes(20'000, 23);
    Bytes cut = ContainerBuilder().file("f", contents).end().bytes();
    // The contents of the first file begin at 80, after the 24-byte header and one 56-byte record.
    // Keeping 12,000 of the 20,000 content bytes makes the container end at offset 12080, the
    // number the error message must give.
    cut.resize(80 + 12'000);
    // Puts the target back to its starting state, so the run with eight threads meets the same old
    // file and the same hard link as the run with one.
    const auto lay = [&] {
        fs::remove_all(dir_ / "save");
        fs::create_directories(dir_ / "save");
        writeFile(dir_ / "save/f", mine);
        // A hard link to a file outside the target is a name to replace, never a
        // file to write through.
        writeFile(dir_ / "outside", theirs);
        fs::remove(dir_ / "save/g");
        fs::create_hard_link(dir_ / "outside", dir_ / "save/g");
    };
    for (const unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        RunOptions options;
        options.threads = threads;
        lay();
        store("save.kel", ContainerBuilder().file("g", contents).file("f", contents).end().bytes());
        store("cut.kel", cut);
        fs::create_directories(dir_ / "cut");
        writeFile(dir_ / "cut/f", mine);
        const RunResult failed = runKelx(dir_.path(), {"x", "cut"}, options);
        EXPECT_EQ(failed.status, statusFor(readFailed));
        EXPECT_TRUE(failed.err.ends_with("cut short at offset 12080 inside \"f\"\nerror: couldnt read file\n"))
            << failed.err;
        EXPECT_EQ(readFile(dir_ / "cut/f"), mine);
        // Listing the folder, not just reading "f", is what shows that the failed run took its
        // unfinished replacement away.
        EXPECT_EQ(namesIn(dir_ / "cut"), std::vector<std::string>{"f"});

        ASSERT_EQ(runKelx(dir_.path(), {"x", "save"}, options).status, 0);
        EXPECT_EQ(readFile(dir_ / "save/f"), contents);
        EXPECT_EQ(readFile(dir_ / "save/g"), contents);
        EXPECT_EQ(readFile(dir_ / "outside"), theirs);
        // The count drops from 2 to 1 because "save/g" now names a new file. Unchanged bytes in
        // "outside" alone would not show that the link was cut.
        EXPECT_EQ(fs::hard_link_count(dir_ / "outside"), 1u);
    }

    // Ended at any moment, the old file or the whole new one stands at the name, and
    // nothing beside it: a kill that cannot be caught may leave only a temporary.
    const Bytes large = randomBytes(24 << 20, 24);
    store("big.kel", ContainerBuilder().file("f", large).end().bytes());
    bool sawOld = false;
    // The delay doubles from 1 ms to 256 ms, nine values in all, each tried with both signals. The
    // aim is to hit the run at different stages without knowing how fast the machine is.
    for (unsigned delay = 1000; delay < 400'000; delay *= 2) {
        for (const int signal : {SIGTERM, SIGKILL}) {
            SCOPED_TRACE(delay);
            SCOPED_TRACE(signal);
            fs::remove_all(dir_ / "big");
            fs::create_directories(dir_ / "big");
            writeFile(dir_ / "big/f", mine);
            Started started = startKelx(dir_.path(), {"x", "big"});
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            started.signal(signal);
            (void)started.wait();
            const Bytes now = readFile(dir_ / "big/f");
            // No third content is accepted: a shortened or mixed file at the name means the new
            // one became visible before it was whole.
            EXPECT_TRUE(now == mine || now == large) << now.size() << " bytes";
            // Remembers that at least one run was stopped before the replacement. If every run had
            // finished first, the checks above would have exercised nothing, and the expectation
            // after the loops fails.
            sawOld |= now == mine;
            std::vector<std::string> names = namesIn(dir_ / "big");
            // SIGKILL gives the program no chance to clean up, so one temporary with this prefix
            // is forgiven. It is looked for at index 0, since '.' sorts before 'f'. After SIGTERM
            // the same leftover is a failure.
            if (signal == SIGKILL && names.size() == 2 && names[0].starts_with(".f.kel-x-partial-"))
                names.erase(names.begin());
            EXPECT_EQ(names, std::vector<std::string>{"f"});
        }
    }
    EXPECT_TRUE(sawOld);
}

// Each case must stop before the first progress line, so the expected progress is empty and the
// folder "save" must not appear.
TEST_F(Unpack, FailuresBeforeTheWalkCreateNothing)
{
    struct Case {
        const char* label;
        Bytes container;  // empty: no container at all
        ResultCode code;
        const char* message;
        const char* reason;
    };
    const Bytes header = ContainerBuilder().bytes();
    Bytes wrongMagic = ContainerBuilder().end().bytes();
    // The magic "kElvo" takes bytes 0 to 4, so index 5 is the first padding byte after it. The
    // letters are still right here, and only the check on the padding can refuse the file.
    wrongMagic[5] = '!';
    Bytes capitalMagic = ContainerBuilder().end().bytes();
    capitalMagic[0] = 'K';
    const Case cases[] = {
        {"missing container", {}, readFailed, "couldnt read file", "No such file or directory"},
        {"empty container", Bytes{}, readFailed, "couldnt read file", "shorter than the 24-byte header"},
        {"23 header bytes", Bytes(header.begin(), header.end() - 1), readFailed, "couldnt read file",
         "shorter than the 24-byte header"},
        {"magic padding not zero", wrongMagic, unknownFormat, "unknown file format",
         "does not begin with the kel magic \"kElvo\""},
        {"magic letter case", capitalMagic, unknownFormat, "unknown file format",
         "does not begin with the kel magic \"kElvo\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(dir_ / "save.kel");
        // The label decides, because the missing and the empty container both have an empty
        // container field. One leaves no file on disk and the other a file of zero bytes, and the
        // two give different reasons.
        if (std::string_view(c.label) != "missing container")
            store("save.kel", c.container);
        const RunResult run = extract("save");
        EXPECT_EQ(run.err, extractionText("", std::string("kel-x: save.kel: ") + c.reason + "\nerror: " + c.message + "\n"));
        EXPECT_EQ(run.status, statusFor(c.code));
        EXPECT_FALSE(exists("save"));
    }
}

// One byte more than the 23-byte case changes the outcome: a complete header is accepted, the top
// folder is made, and only then is the absent first record reported as corruption instead of a
// read failure.
TEST_F(Unpack, BareHeaderCreatesTheTopFolderThenIsCorrupted)
{
    store("save.kel", ContainerBuilder().bytes());
    const RunResult run = extract("save");
    EXPECT_EQ(run.err, extractionText("[./save]\n", "kel-x: save.kel: cut short at offset 24, where a record should "
                                                    "begin\nerror: file corrupted\n"));
    // The number is written out here, unlike the checks that go through statusFor, so a change to
    // the mapping from code to exit status is caught.
    EXPECT_EQ(run.status, 252);
    EXPECT_TRUE(fs::is_directory(dir_ / "save"));
}

TEST_F(Unpack, UnusableNamesAreRefusedBeforeAnythingIsCreated)
{
    const std::pair<const char*, const char*> names[] = {
        {".", "name \".\" is not allowed"}, {"..", "name \"..\" is not allowed"}, {"a/b", "a slash in the name"},
        {"a\\b", "a backslash in the name"}, {"../escape", "a slash in the name"}, {"/abs", "a slash in the name"}};
    for (const auto& [name, reason] : names) {
        // Files and folders are both tried, so the name check has to come before the two kinds
        // part ways.
        for (std::uint32_t flags : {0u, folderFlag}) {
            SCOPED_TRACE(std::string(name) + (flags ? " folder" : " file"));
            fs::remove_all(dir_ / "save");
            store("save.kel", ContainerBuilder().record(name, 0, flags).end().end().bytes());
            const RunResult run = extract("save");
            EXPECT_EQ(run.err, extractionText("[./save]\n", std::string("kel-x: save.kel: record at offset 24: ") +
                                                                 reason + "\nerror: file corrupted\n"));
            EXPECT_EQ(run.status, statusFor(corrupted));
            // The top folder is made before the first record is read, so it exists, but the
            // refused record must have left nothing in it.
            EXPECT_TRUE(fs::is_empty(dir_ / "save"));
            // "../escape", joined to "save" without a check, would land here, beside the top
            // folder.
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
    // These 300 bytes follow the end record of the top listing. Reading on past it would take them
    // for another record.
    container.insert(container.end(), 300, 0xEE);
    store("save.kel", container);

    const RunResult run = extract("save");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_empty(dir_ / "save/d"));
    // Finding "f" directly under "save" shows that the junk record closed "d". Had its size of
    // 4096 been honoured, the record for "f" would have been swallowed as contents.
    EXPECT_EQ(readFile(dir_ / "save/f"), Bytes{'!'});
}

TEST_F(Unpack, EmptyFilesAndFullLengthNames)
{
    // A name of the full 48 bytes must come back with no byte lost at its end.
    const std::string longName(48, 'L');
    store("save.kel", ContainerBuilder().file("empty", {}).file(longName, {3}).end().bytes());
    ASSERT_EQ(extract("save").status, 0);
    EXPECT_EQ(fs::file_size(dir_ / "save/empty"), 0u);
    EXPECT_EQ(readFile(dir_ / "save" / longName), Bytes{3});
}

// What is kept is the number of bytes present, rounded down to a multiple of 4096. So 9000 keeps
// 8192, 4095 keeps nothing, and 1,500,000 keeps 366 chunks, which is 1,499,136 bytes.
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
        fs::remove_all(dir_ / "save");  // a new file, written in place
        const Bytes contents = randomBytes(c.size, 7);
        Bytes container = ContainerBuilder().file("f", contents).bytes();
        // The builder has not added an end record, so the contents are the last thing in the
        // container, and cutting size minus present bytes leaves exactly the wanted number of
        // them. For 10000 and 9000 the container shrinks from 10080 to 9080 bytes.
        container.resize(container.size() - (c.size - c.present));
        store("save.kel", container);
        const RunResult run = extract("save");
        EXPECT_EQ(run.status, statusFor(readFailed));
        EXPECT_EQ(run.err, extractionText("[./save]\n\"./save/f\"\n", "kel-x: save.kel: cut short at offset " +
                                                                    std::to_string(80 + c.present) +
                                                                    " inside \"f\"\nerror: couldnt read file\n"));
        // The failed file stays on disk with its whole chunks. When nothing is kept, it has to
        // exist and be empty.
        EXPECT_EQ(readFile(dir_ / "save/f"), prefix(contents, c.kept));
    }
}

// The same where the kernel copies the contents: large ones that begin a page of the
// container (3960 bytes of "a" put those of "f" at 4096).
TEST_F(Unpack, CutContentsKeepOnlyWholeChunksOnTheKernelsCopy)
{
    const Bytes pad = randomBytes(3960, 8);
    // The first size is a cut: 200,000 bytes hold 48 whole chunks, so 196,608 are kept. The second
    // equals the full 307,200 bytes, so nothing is cut and the same path must also succeed with
    // every byte.
    for (const std::size_t present : {std::size_t{200'000}, std::size_t{300 << 10}}) {
        SCOPED_TRACE(present);
        const Bytes contents = randomBytes(300 << 10, 9);
        Bytes container = ContainerBuilder().file("a", pad).file("f", contents).end().bytes();
        const bool cut = present < contents.size();
        fs::remove_all(dir_ / "save");
        if (cut)
            container.resize(4096 + present);
        store("save.kel", container);
        const RunResult run = extract("save");
        EXPECT_EQ(run.status, cut ? statusFor(readFailed) : 0) << run.err;
        EXPECT_EQ(readFile(dir_ / "save/f"), prefix(contents, cut ? present - present % 4096 : contents.size()));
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
    // With no entries, nothing has to be made inside "save", so the run succeeds even though that
    // name is still a file.
    store("save.kel", ContainerBuilder().end().bytes());
    EXPECT_EQ(extract("save").status, 0);
}

// The progress line is printed before the write is tried, so the failing file is named twice: once
// as progress and once in the error.
TEST_F(Unpack, AFolderInPlaceOfAFileCannotBeWritten)
{
    fs::create_directories(dir_ / "save/f");
    store("save.kel", ContainerBuilder().file("f", {1}).end().bytes());
    const RunResult run = extract("save");
    EXPECT_EQ(run.err, extractionText("[./save]\n\"./save/f\"\n", "kel-x: ./save/f: Is a directory\n"
                                                                "error: couldnt write file\n"));
    EXPECT_EQ(run.status, statusFor(writeFailed));
}

TEST_F(Unpack, ProgressLinesShowControlBytesAsQuestionMarks)
{
    // The name holds an escape sequence that terminals take as a new window title. Printed raw, an
    // entry could drive the user's terminal, so ESC and BEL must each come out as one '?'. On disk
    // the name keeps its real bytes.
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
    // The link leads to a real folder, so following it would work. That makes the refusal below a
    // matter of the link itself and not of a missing target.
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
    EXPECT_EQ(run.err, extractionText("[./save]\n[./save/d]\n", "kel-x: ./save/d: Not a directory\n"
                                                             "error: couldnt create directory\n"));
    EXPECT_EQ(run.status, statusFor(folderFailed));
    // The entry inside the refused folder must not have reached the place the link points to.
    EXPECT_FALSE(fs::exists(outside / "g"));
}

// The top folder is the one name where a link is followed; the entries below it get the stricter
// treatment of the previous test.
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
    // Few descriptors: only the innermost folders are held open.
    RunOptions few;
    few.descriptors = 32;
    // 20,000 nested folders need far more handles than the 32 allowed and a far longer path than
    // the system takes. The run must end on the path limit, not on running out of descriptors or
    // stack.
    store("save.kel", ContainerBuilder::nested(20000));
    const RunResult run = runKelx(dir_.path(), {"x", "save"}, few);
    EXPECT_EQ(run.status, statusFor(folderFailed));
    EXPECT_TRUE(run.err.ends_with(": path longer than 4095 bytes\nerror: couldnt create directory\n")) << run.err.substr(run.err.size() - 200);

    // Past the longest path the system takes, a folder fails as a folder and a file as
    // a file, though the handles would reach further.
    ContainerBuilder deep;
    std::string path = "./save";
    // Starts at 6 bytes and adds 2 a round, so it stops with a path of exactly 4080 bytes after
    // 2037 folders.
    while (path.size() + 2 <= 4080) {
        deep.folder("d");
        path += "/d";
    }
    // 4094 - 4080 gives 14 letters, and 4080 + 1 + 14 is 4095, the longest path accepted. The
    // second name has one letter more and comes to 4096.
    const std::string fits(4094 - path.size(), 'f');  // with its separator, 4,095 bytes
    const std::string file = fits + "f";
    // The name that fits comes first, so the run must get past it and fail on the next one. The
    // container needs no end records, as reading stops there.
    deep.file(fits, {1}).file(file, {2});
    store("save.kel", deep.bytes());
    const RunResult tooLong = runKelx(dir_.path(), {"x", "save"}, few);
    EXPECT_TRUE(tooLong.err.ends_with("/" + file + "\"\nkel-x: " + path + "/" + file +
                                      ": path longer than 4095 bytes\nerror: couldnt write file\n"))
        << tooLong.err.substr(tooLong.err.size() - 200);
    EXPECT_EQ(tooLong.status, statusFor(writeFailed));
}

// What stands at a file's name and is not a regular file is replaced, never opened:
// extraction neither blocks on a FIFO nor writes into a device or through a link.
TEST_F(Unpack, OnlyRegularFilesAreWritten)
{
    struct Case {
        const char* label;
        // A plain function pointer is enough because the lambdas below capture nothing. They
        // return void, which the ASSERT macros inside them require.
        void (*make)(const fs::path& at);
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
        {"socket", [](const fs::path& at) {
             const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // The structure starts out zeroed and at most its size less one is copied, so the
             // path always ends in a zero.
             std::strncpy(address.sun_path, at.c_str(), sizeof address.sun_path - 1);
             ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(s);
         }},
        {"link to a file", [](const fs::path& at) { fs::create_symlink("../outside", at); }},
        {"dangling link", [](const fs::path& at) { fs::create_symlink("nowhere", at); }},
    };
    writeFile(dir_ / "outside", "untouched");
    store("save.kel", ContainerBuilder().file("a", {'n', 'e', 'w'}).end().bytes());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dir_ / "save");
        fs::create_directories(dir_ / "save");
        c.make(dir_ / "save/a");
        RunOptions bounded;
        // Opening a FIFO for writing waits until a reader comes, and none does here. The limit of
        // 20 seconds turns such a hang into a failed status.
        bounded.killAfterMicroseconds = 20'000'000;
        const RunResult run = runKelx(dir_.path(), {"x", "save"}, bounded);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "save/a")));
        EXPECT_EQ(readFile(dir_ / "save/a"), (Bytes{'n', 'e', 'w'}));
    }
    // Checked after all cases, so it covers the link to this file: an extraction that followed the
    // link would have changed these bytes.
    EXPECT_EQ(readFile(dir_ / "outside"), (Bytes{'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}));
}

// Feeds a container through a FIFO, in parts, so a test can act between them.
class FifoWriter {
public:
    explicit FifoWriter(const fs::path& fifo)
    {
        // If the program exits early, a write to the FIFO would otherwise raise SIGPIPE and end
        // the whole test process. Ignored, it makes write() return false. The setting holds for
        // the process and is not put back.
        std::signal(SIGPIPE, SIG_IGN);
        // Waits (boundedly) for the reader: a plain open would block for ever if it
        // never came.
        for (int tries = 0; tries < 20000 && fd_ < 0; ++tries) {
            // With O_NONBLOCK, opening for writing fails at once while there is no reader, so the
            // loop can retry for at least 10 seconds (20,000 times 500 microseconds). O_CLOEXEC
            // keeps programs started later from holding the write end open, which would delay the
            // reader's end of file.
            fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd_ < 0)
                ::usleep(500);
        }
        // Clears O_NONBLOCK again. Otherwise a full pipe would make write() fail where it should
        // wait for the reader to catch up.
        if (fd_ >= 0)
            ::fcntl(fd_, F_SETFL, 0);
    }
    ~FifoWriter() { finish(); }

    // Sends the bytes from "from" up to but not including "to", going on after short writes. It
    // returns false as soon as the reader is gone or the descriptor is not open.
    bool write(const Bytes& bytes, std::size_t from, std::size_t to)
    {
        for (std::size_t at = from; at < to;) {
            const ssize_t n = ::write(fd_, bytes.data() + at, to - at);
            if (n <= 0)
                return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Closing the write end is what gives the reader its end of file. The descriptor is set to -1,
    // so the destructor may call this again after an explicit call.
    void finish()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // The constructor cannot report a reader that never came, so callers check this before
    // writing.
    bool attached() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Polls for at least 10 seconds before giving up with false. It looks at the name itself, so a
// link whose target is missing counts as there.
bool waitFor(const fs::path& path)
{
    for (int tries = 0; tries < 20000; ++tries) {
        std::error_code ignored;
        if (fs::exists(fs::symlink_status(path, ignored)))
            return true;
        ::usleep(500);
    }
    return false;
}

TEST_F(Unpack, AFifoContainerExtractsOnceItsWriterAttaches)
{
    ASSERT_EQ(::mkfifo((dir_ / "save.kel").c_str(), 0644), 0);
    Started run = startKelx(dir_.path(), {"x", "save"});
    ::usleep(300'000);
    const Example example;
    const Bytes container = example.container();
    {
        // The inner scope closes the FIFO before the wait below. With the writer still open, a
        // program reading to the end of its input would never see it, and both sides would wait
        // for ever.
        FifoWriter writer(dir_ / "save.kel");
        ASSERT_TRUE(writer.attached());
        ASSERT_TRUE(writer.write(container, 0, container.size()));
    }
    const RunResult result = run.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir_ / "save/sub/x.bin"), example.xbin);
}

// The classic archiver race, made deterministic: while a large file is written, a
// folder the walk is inside is swapped for a link to a folder outside. Later entries
// go into the real folder (wherever it was moved), or the run fails; never through
// the link.
TEST_F(Unpack, AFolderSwappedForALinkMidRunCannotRedirectLaterEntries)
{
    struct Case {
        const char* label;
        int depth;            // folders "sub/d/d/..." holding big and victim
        const char* swapped;  // the folder replaced by a link, relative to save
    };
    const Case cases[] = {
        {"the folder being written into", 1, "sub"},
        {"an outer folder", 3, "sub"},
        {"one left behind by the handle window", 12, "sub/d"},
    };
    // 3 MiB is far more than a pipe holds, so writing this part can finish only once the program
    // has read most of it and is well inside the walk.
    const Bytes big = randomBytes(3 << 20, 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        fs::create_directories(dir / "outside");
        ContainerBuilder builder;
        builder.folder("sub");
        std::string inner = "save/sub";
        // Starts at 1 because "sub" is the first level: a depth of 3 gives "save/sub/d/d".
        for (int level = 1; level < c.depth; ++level) {
            builder.folder("d");
            inner += "/d";
        }
        builder.file("big", big);
        // The offset just after the contents of "big". The container is sent in two parts split
        // here, so the program cannot have seen the record of "victim" when the folder is swapped.
        const std::size_t cut = builder.bytes().size();
        builder.file("victim", {'v'});
        for (int level = 1; level < c.depth; ++level)
            builder.end().file("after", {'a'});
        // Closes "sub", adds a file to the top folder, then ends the top listing. With the "after"
        // files of the loop above, every folder on the way out gets a later entry, so the swapped
        // one is returned to as well.
        builder.end().file("top", {'t'}).end();
        const Bytes container = builder.bytes();

        ASSERT_EQ(::mkfifo((dir / "save.kel").c_str(), 0644), 0);
        Started run = startKelx(dir.path(), {"x", "save"});
        FifoWriter writer(dir / "save.kel");
        ASSERT_TRUE(writer.attached());
        ASSERT_TRUE(writer.write(container, 0, cut));
        // The file's name appearing shows that the program has entered the innermost folder.
        // Swapping earlier would test an ordinary link found on the way in, not the race.
        ASSERT_TRUE(waitFor(dir / inner / "big"));
        fs::rename(dir / "save" / c.swapped, dir / "moved");
        fs::create_symlink(dir / "outside", dir / "save" / c.swapped);
        // The result is ignored on purpose: the program may already have failed and closed its
        // end, which is one of the outcomes allowed below.
        writer.write(container, cut, container.size());
        writer.finish();
        const RunResult result = run.wait();

        EXPECT_TRUE(fs::is_empty(dir / "outside"));
        EXPECT_TRUE(result.status == 0 || result.status == statusFor(folderFailed) ||
                    result.status == statusFor(writeFailed))
            << result.err;
        if (result.status == 0) {
            // The part of the path below the swapped folder, which moved along with it. For
            // "save/sub/d/d" and "sub" it is "/d/d", so the file is looked for at
            // "moved/d/d/victim".
            const std::string below = inner.substr(std::string("save/").size() + std::string(c.swapped).size());
            EXPECT_EQ(readFile(dir / ("moved" + below) / "victim"), Bytes{'v'});
        }
    }
}

// Every prefix of a valid container, extracted in-process: each ends with a defined
// code, and no file is ever longer than its record says.
TEST_F(Unpack, ContainerCutAtEveryByteFailsCleanly)
{
    const Example example;
    const Bytes whole = example.container();
    // The program runs inside the test process here, so the process itself must stand in the
    // folder where "save" is to be found.
    WorkingFolder here(dir_.path());
    // Stops one short of the full size, so every container tried lacks at least its last byte and
    // none may succeed.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        fs::remove_all(dir_ / "save");
        store("save.kel", prefix(whole, cut));
        const ResultCode code = runProgram(nativeFileSystem(), "x", "save").status;
        // A short header or cut contents cannot be read; a missing record is corruption.
        EXPECT_TRUE(code == readFailed || (cut >= headerSize && code == corrupted)) << code;
        for (auto [name, size] : {std::pair{"save/icon.sys", 964u}, {"save/a.ico", 100u}, {"save/sub/x.bin", 10u}}) {
            // A short cut ends before some of the files are reached, so a missing file is fine;
            // only one that is too long is an error.
            if (fs::exists(dir_ / name)) {
                EXPECT_LE(fs::file_size(dir_ / name), size);
            }
        }
    }
}

// Files written by several threads give what one thread gives: the same console
// text, byte for byte, and the same tree; and where an entry fails, the same text up
// to it and the same code.
class Threads : public ::testing::Test {
protected:
    RunResult extractWith(unsigned threads, const fs::path& cwd)
    {
        RunOptions options;
        options.threads = threads;
        return runKelx(cwd, {"x", "save"}, options);
    }

    TempDir dir_;
};

TEST_F(Threads, ManyThreadsExtractAsOneDoes)
{
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        fs::remove_all(dir_ / "source");
        writeRandomTree(dir_ / "source/save", seed, 300, {}, NameRules::posix);
        ASSERT_EQ(runKelx(dir_ / "source", {"a", "save"}).status, 0);
        const auto tree = snapshot(dir_ / "source/save");
        std::string reference;
        // One thread must come first, since its text is the reference for the other counts. Each
        // count has its own working directory, and the messages are relative to it, so the texts
        // can be compared byte for byte.
        for (const unsigned threads : {1u, 2u, 8u}) {
            SCOPED_TRACE(threads);
            const fs::path into = dir_ / "into" / std::to_string(threads);
            fs::remove_all(into);
            fs::create_directories(into);
            fs::copy_file(dir_ / "source/save.kel", into / "save.kel");
            const RunResult run = extractWith(threads, into);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(snapshot(into / "save"), tree);
            if (threads == 1)
                reference = run.err;
            EXPECT_EQ(run.err, reference);
        }
    }
}

TEST_F(Threads, AFailingEntryEndsTheRunAsOneThreadEndsIt)
{
    writeRandomTree(dir_ / "source/save", 9, 300, {}, NameRules::posix);
    ASSERT_EQ(runKelx(dir_ / "source", {"a", "save"}).status, 0);
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "source/save")) {
        if (entry.is_regular_file())
            files.push_back(fs::relative(entry.path(), dir_ / "source"));
    }
    // Directory iteration has no fixed order. Sorting makes the seeded picks below choose the same
    // files on every run.
    std::sort(files.begin(), files.end());
    ASSERT_GT(files.size(), 20u);
    std::minstd_rand random(11);
    for (int round = 0; round < 4; ++round) {
        // A folder where a file should be: that file cannot be written.
        const fs::path blocked = files[random() % files.size()];
        SCOPED_TRACE(blocked);
        std::string reference;
        for (const unsigned threads : {1u, 8u}) {
            const fs::path into = dir_ / "into" / std::to_string(threads);
            fs::remove_all(into);
            // Makes a folder at the path of the chosen file, and its parent folders too. The
            // extraction walks into those as usual and fails only at that file.
            fs::create_directories(into / blocked);
            fs::copy_file(dir_ / "source/save.kel", into / "save.kel");
            const RunResult run = extractWith(threads, into);
            EXPECT_EQ(run.status, statusFor(writeFailed));
            EXPECT_TRUE(run.err.ends_with(": Is a directory\nerror: couldnt write file\n")) << run.err;
            if (threads == 1)
                reference = run.err;
            // Text for entries after the failing one must not appear, though other threads may
            // already be working on them.
            EXPECT_EQ(run.err, reference);
        }
    }
}

// A CPU set can leave the program fewer cores than the machine has, and the default
// thread count (one a core, up to 8) counts those only.
TEST_F(Threads, TheDefaultCountsOnlyTheCoresThisProcessMayRunOn)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the lowest core this process may use. Core 0 cannot be taken for granted, as the test
    // itself may run under a restricted set.
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&one) == 0; ++cpu) {
        if (CPU_ISSET(cpu, &all))
            CPU_SET(cpu, &one);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned restricted = usableCores();
    // The full set is restored before anything is expected of the result, so a wrong count does
    // not leave the remaining tests on one core.
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(restricted, 1u);
    // Compared with the whole set and not with 8, so the function reports the real number of
    // cores, and the limit on threads has to be applied elsewhere.
    EXPECT_EQ(usableCores(), static_cast<unsigned>(CPU_COUNT(&all)));
}

}  // namespace
}  // namespace kelx
