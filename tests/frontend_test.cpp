// The front end: banner, usage, dispatch, closing line and exit status.
#include "app/frontend.h"

#include <gtest/gtest.h>

#include "tests/support.h"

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

// Asked for, the usage and the version go to standard output with status 0; with
// anything beside them, they are a wrong argument count as before.
TEST(FrontEnd, HelpAndVersionAnswerOnStandardOutput)
{
    TempDir dir;
    const RunResult help = runKelx(dir.path(), {"--help"});
    EXPECT_EQ(help.err, banner());
    EXPECT_EQ(help.out, usage);
    EXPECT_EQ(help.status, 0);
    const RunResult version = runKelx(dir.path(), {"--version"});
    EXPECT_EQ(version.err, banner());
    EXPECT_EQ(version.out, "kel-x 1.2.0\nCopyright (c) 2026 the kel-x developers; released under the MIT License.\n");
    EXPECT_EQ(version.status, 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help", "x", "y"}, {"-h"}, {"--Help"}}) {
        const RunResult other = runKelx(dir.path(), args);
        EXPECT_EQ(other.err, std::string(banner()) + std::string(usage)) << args[0];
        EXPECT_EQ(other.status, 255);
    }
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
    for (const Case& c : {Case{readFailed, "couldnt read file"}, Case{writeFailed, "couldnt write file"},
                          Case{unknownFormat, "unknown file format"}, Case{corrupted, "file corrupted"},
                          Case{folderFailed, "couldnt create directory"},
                          Case{badName, "unsupported file name"}, Case{tooLarge, "file too large"},
                          Case{outOfMemory, "out of mem"}, Case{-8, "unknown (-8)"},
                          Case{-2147483647 - 1, "unknown (-2147483648)"}})
        EXPECT_EQ(messageFor(c.code), c.message) << c.code;
}

}  // namespace
}  // namespace kelx
