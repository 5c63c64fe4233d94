// The front end: banner, usage, dispatch, closing line and exit status.
#include "app/frontend.h"

#include <gtest/gtest.h>

#include "app/dropped.h"
#include "tests/memory_fs.h"
#include "tests/support.h"

#include <unistd.h>

namespace kelx {
namespace {

using namespace test;

constexpr std::string_view usage =
    "syntax: kel-x [command] [file]\n"
    "  x: extract files from kel file\n"
    "  a: archive files into kel file\n"
    "  l: list files in kel file\n"
    "\n";

TEST(FrontEnd, WrongArgumentCountPrintsUsageOnly)
{
    TempDir dir;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"x"}, {"x", "save", "more"}, {"a", "b", "c", "d"}}) {
        const RunResult run = runKelx(dir.path(), args);
        EXPECT_EQ(run.err, std::string(banner()) + std::string(usage)) << args.size();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.status, 255);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Asked for, in any of the forms people type, the usage and the version go to
// standard output with status 0; with anything beside them, or in a form that is no
// such question, they are a wrong argument count as before.
TEST(FrontEnd, HelpAndVersionAnswerOnStandardOutput)
{
    TempDir dir;
    for (const char* asked : {"--help", "--HELP", "-h", "-H", "/h", "/H", "-?", "/?", "help", "Help", "HELP"}) {
        const RunResult help = runKelx(dir.path(), {asked});
        EXPECT_EQ(help.err, banner()) << asked;
        EXPECT_EQ(help.out, usage) << asked;
        EXPECT_EQ(help.status, 0) << asked;
    }
    const RunResult version = runKelx(dir.path(), {"--version"});
    EXPECT_EQ(version.err, banner());
    EXPECT_EQ(version.out, "kel-x " KELX_VERSION_STRING "\nCopyright (c) 2026 the kel-x developers; released under the MIT License.\n");
    EXPECT_EQ(version.status, 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help", "x", "y"}, {"h"}, {"-help"}, {"helps"}, {"?"}}) {
        const RunResult other = runKelx(dir.path(), args);
        EXPECT_EQ(other.err, std::string(banner()) + std::string(usage)) << args[0];
        EXPECT_EQ(other.status, 255);
    }
}

// One argument on a console of the program's own (a drop on kel-x.exe) is a folder to
// pack into the container beside it or a container to unpack; on a shared console,
// or with no console, the run is the usage as always, and nothing is looked up.
TEST(FrontEnd, ADroppedFolderOrContainerIsPackedOrUnpacked)
{
    MemoryFileSystem disk;
    for (const char* folder : {"save", "v1.2", "box.kel", "in/deep"})
        disk.addFolder(folder);
    for (const char* file : {"save.kel", "OLD.KEL", "in/deep.kel", "notes.txt", ".kel"})
        disk.addFile(file, {1});
    struct Case {
        const char* argument;
        const char* command;  // "" for the usage
        const char* runOn;
    };
    const Case cases[] = {
        {"save", "a", "save"},
        {"save/", "a", "save/"},
        {"in/deep", "a", "in/deep"},
        {"v1.2", "a", "v1.2.kel"},
        {"v1.2//", "a", "v1.2.kel"},
        {"box.kel", "a", "box.kel.kel"},
        {".", "a", "."},
        {"save.kel", "x", "save.kel"},
        {"OLD.KEL", "x", "OLD.KEL"},
        {"in/deep.kel", "x", "in/deep.kel"},
        {".kel", "", ""},
        {"notes.txt", "", ""},
        {"gone", "", ""},
        {"gone.kel", "", ""},
        {"", "", ""},
    };
    for (const unsigned processes : {0u, 1u, 2u, 3u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(processes) + " " + c.argument);
            FaultyFileSystem counted(disk, 0);
            const DroppedRun run = droppedRun(processes, c.argument, true, counted);
            EXPECT_EQ(run.command, processes == 1 ? c.command : "");
            EXPECT_EQ(run.argument, processes == 1 ? c.runOn : "");
            if (processes != 1) {
                EXPECT_EQ(counted.operations(), 0);
            }
            EXPECT_EQ(disk.openCount(), 0);
        }
    }
    // A name the code page could not hold names no file: it is not looked up, and the
    // command chosen by its name refuses it.
    FaultyFileSystem counted(disk, 0);
    EXPECT_EQ(droppedRun(1, "?mega.kel", false, counted).command, "x");
    EXPECT_EQ(droppedRun(1, "?mega", false, counted).command, "a");
    EXPECT_EQ(counted.operations(), 0);
}

TEST(FrontEnd, UnknownCommandIsAFailure)
{
    TempDir dir;
    for (const char* command : {"ax", "extract", "", "xa", "-x", "c"}) {
        const RunResult run = runKelx(dir.path(), {command, "save"});
        EXPECT_EQ(run.err, std::string(banner()) + "error: unknown command (" + command + ")\n") << command;
        EXPECT_EQ(run.status, 255);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(FrontEnd, CommandLettersIgnoreCase)
{
    TempDir dir;
    fs::create_directories(dir / "save");
    writeFile(dir / "save/f", Bytes{1, 2, 3});
    const RunResult packed = runKelx(dir.path(), {"A", "save"});
    EXPECT_EQ(packed.status, 0) << packed.err;
    fs::remove_all(dir / "save");
    const RunResult unpacked = runKelx(dir.path(), {"X", "save"});
    EXPECT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_EQ(readFile(dir / "save/f"), (Bytes{1, 2, 3}));
    EXPECT_TRUE(unpacked.err.ends_with("\ndone\n"));
}

TEST(FrontEnd, EveryCodeHasItsMessage)
{
    struct Case {
        ResultCode code;
        const char* message;
    };
    for (const Case& c : {Case{ok, "ok"}, Case{readFailed, "couldnt read file"}, Case{writeFailed, "couldnt write file"},
                          Case{unknownFormat, "unknown file format"}, Case{corrupted, "file corrupted"},
                          Case{folderFailed, "couldnt create directory"},
                          Case{badName, "unsupported file name"}, Case{tooLarge, "file too large"},
                          Case{cancelled, "cancelled"}, Case{badArgument, "bad argument"},
                          Case{internalError, "internal error"}, Case{outOfMemory, "out of mem"},
                          Case{-11, "unknown (-11)"}, Case{1, "unknown (1)"},
                          Case{-2147483647 - 1, "unknown (-2147483648)"}})
        EXPECT_EQ(messageFor(c.code), c.message) << c.code;
}

// An argument that names nothing (see Names.ArgumentsThatNameNothingAreRefused) is
// refused by every command before anything is read or made: an empty one as naming
// nothing at all, one that names a folder by its form as "a ." always was. The program
// runs over the stand-in file system, under either rules: under the POSIX rules "C:\\"
// and "\\" are names like any other, and pack, unpack and list as such.
TEST(FrontEnd, ArgumentsThatNameNothingAreRefusedBeforeAnything)
{
    struct Command {
        const char* letter;
        std::string_view heading;
        int folderStatus;  // where a folder is named by its form
    };
    const Command commands[] = {
        {"a", "archive files...\n\n", writeFailed}, {"x", "extract files...\n\n", readFailed},
        {"l", "list files...\n\n", readFailed}};
    for (NameRules rules : {NameRules::posix, NameRules::windows}) {
        for (const std::string argument : {"", "/", ".", "..", "C:\\", "\\"}) {
            SCOPED_TRACE((rules == NameRules::windows ? "windows rules: \"" : "posix rules: \"") + argument + '"');
            test::MemoryFileSystem fs;
            fs.rules = rules;
            const bool aName = rules == NameRules::posix && argument.find('\\') != std::string::npos;
            if (aName)
                fs.addFile("./" + argument + "/f", {1});
            const auto before = fs.nodes();
            for (const Command& command : commands) {
                const test::ProgramRun run = test::runProgram(fs, command.letter, argument.c_str());
                if (aName) {
                    EXPECT_EQ(run.status, 0) << run.console;
                    continue;
                }
                const bool empty = argument.empty();
                const int status = empty ? readFailed : command.folderStatus;
                EXPECT_EQ(run.console, std::string(banner()) + std::string(command.heading) + "kel-x: " +
                                           (empty ? "" : argument + ": ") +
                                           (empty ? "an empty name names no folder or container"
                                                  : "a folder, not a container") +
                                           "\nerror: " + messageFor(status) + "\n");
                EXPECT_EQ(run.status, status);
                EXPECT_EQ(run.listing, "");
                EXPECT_EQ(fs.nodes(), before);
            }
        }
    }
}

// Each failure ends with a line that says what it struck and why, then the closing
// line and the status as ever.
TEST(FrontEnd, FailuresSayWhatAndWhyBeforeTheClosingLine)
{
    struct Case {
        const char* label;
        void (*make)(const fs::path& dir);
        std::vector<std::string> args;
        std::string ending;  // the last lines on standard error
        int status;
    };
    const Case cases[] = {
        {"missing folder", [](const fs::path&) {}, {"a", "save"},
         "[./save]\nkel-x: ./save: No such file or directory\nerror: couldnt read file\n", 255},
        {"missing container", [](const fs::path&) {}, {"x", "save"},
         "kel-x: save.kel: No such file or directory\nerror: couldnt read file\n", 255},
        {"long name", [](const fs::path& dir) { writeFile(dir / "save" / std::string(61, 'n'), "x"); }, {"a", "save"},
         ": name longer than 48 bytes (61)\nerror: unsupported file name\n", 250},
        {"backslash", [](const fs::path& dir) { writeFile(dir / "save/a\\b", "x"); }, {"a", "save"},
         "kel-x: ./save/a\\b: a backslash in the name\nerror: unsupported file name\n", 250},
        {"4 GiB", [](const fs::path& dir) {
             writeFile(dir / "save/big", "");
             fs::resize_file(dir / "save/big", std::uintmax_t{5} << 30);
         },
         {"a", "save"}, "kel-x: ./save/big: 4 GiB or more (5368709120 bytes)\nerror: file too large\n", 249},
        {"dot-dot", [](const fs::path& dir) {
             writeFile(dir / "save.kel", ContainerBuilder().file("ok", {1}).record("..", 0, 0).end().bytes());
         },
         {"x", "save"}, "kel-x: save.kel: record at offset 81: name \"..\" is not allowed\nerror: file corrupted\n", 252},
        {"repeated name", [](const fs::path& dir) {
             writeFile(dir / "save.kel", ContainerBuilder().file("a", {1}).file("a", {2}).end().bytes());
         },
         {"x", "save"},
         "kel-x: save.kel: record at offset 81: \"a\" repeats an earlier name in this folder\nerror: file corrupted\n",
         252},
        {"header count", [](const fs::path& dir) {
             writeFile(dir / "save.kel", ContainerBuilder(9).file("a", {1}).end().bytes());
         },
         {"l", "save"}, "kel-x: save.kel: the header counts 9 records, the container holds 2\nerror: file corrupted\n",
         252},
        {"cut container", [](const fs::path& dir) {
             Bytes cut = ContainerBuilder().file("a.bin", Bytes(100, 7)).end().bytes();
             cut.resize(80);
             writeFile(dir / "save.kel", cut);
         },
         {"x", "save"}, "kel-x: save.kel: cut short at offset 80 inside \"a.bin\"\nerror: couldnt read file\n", 255},
        {"full disk", [](const fs::path& dir) { fs::create_symlink("/dev/full", dir / "save.kel"); }, {"a", "save"},
         "kel-x: save.kel: No space left on device\nerror: couldnt write file\n", 254},
        {"folder at the container's name", [](const fs::path& dir) { fs::create_directories(dir / "v1.2"); },
         {"a", "v1.2"},
         "kel-x: v1.2: a folder, not a container; to pack the folder v1.2, name its container: kel-x a v1.2.kel\n"
         "error: couldnt write file\n",
         254},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        if (std::string_view(c.label) != "missing folder" && c.args[0] == "a") {
            fs::create_directories(dir / "save");
            writeFile(dir / "save/f", "x");
        }
        c.make(dir.path());
        const RunResult run = runKelx(dir.path(), c.args);
        EXPECT_TRUE(run.err.ends_with(c.ending)) << run.err;
        EXPECT_EQ(run.status, c.status);
    }

    // Where the folder cannot take a new file, the system says so. As root, which
    // may write anywhere, it runs as another user, from a copy that user can run.
    TempDir dir;
    RunOptions options;
    if (::geteuid() == 0) {
        fs::permissions(dir.path(), fs::perms::all);
        options.uid = 65534;
        options.program = dir / "kel-x";
        fs::copy_file(programPath(), *options.program);
        fs::permissions(*options.program, fs::perms::all);
    }
    fs::create_directories(dir / "ro/save");
    writeFile(dir / "ro/save/f", "x");
    fs::permissions(dir / "ro/save", fs::perms::all);
    fs::permissions(dir / "ro/save/f", fs::perms::all);
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const RunResult run = runKelx(dir / "ro", {"a", "save"}, options);
    fs::permissions(dir / "ro", fs::perms::owner_all);
    if (run.status == 127)
        GTEST_SKIP() << "user 65534 cannot run the program copied to " << dir.path();
    EXPECT_TRUE(run.err.ends_with("kel-x: save.kel: Permission denied\nerror: couldnt write file\n")) << run.err;
}

}  // namespace
}  // namespace kelx
