// Listing: what "l" prints, that it changes nothing, and that it fails exactly where
// extraction would, plus where the header disagrees with the records; but for a name
// only the platform cannot make, which extraction alone refuses.
#include "container/list.h"

#include <gtest/gtest.h>

#include "container/format.h"
#include "container/names.h"
#include "kelx/result.h"
#include "container/unpack.h"
#include "lib/internal.h"
#include "platform/display.h"
#include "tests/memory_fs.h"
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
    EXPECT_EQ(run.err, std::string(banner()) + "list files...\n\nkel-x: standard output: the listing could not be "
                                               "written in full\nerror: couldnt write file\n");
}

// Listings and progress lines alike: what a terminal would obey shows as "?", plain
// UTF-8 as it is, and the name on disk stays exact.
// The listing writes each name so that it reads back to its bytes, a backslash and
// three octal digits for each byte a terminal would obey or that is not text; the
// progress lines show such a byte as "?". Text stays as it is.
TEST(List, NamesReachTheTerminalAsText)
{
    struct Case {
        const char* label;
        std::string name;
        const char* listed;
        const char* shown;
    };
    const Case cases[] = {
        {"C0 control", "f\n", "f\\012", "f?"},
        {"tab", "a\tb", "a\\011b", "a?b"},
        {"C1 CSI in UTF-8", "a\xC2\x9B" "2J", "a\\302\\2332J", "a?2J"},
        {"invalid UTF-8", "b\xFF\xC3", "b\\377\\303", "b??"},
        {"a question mark", "b??", "b??", "b??"},
        {"direction override", "x\xE2\x80\xAEy", "x\\342\\200\\256y", "x?y"},
        {"kana", "\xE3\x81\x8B\xE3\x81\xAA", "\xE3\x81\x8B\xE3\x81\xAA", "\xE3\x81\x8B\xE3\x81\xAA"},
        {"accents", "caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        writeFile(dir / "save.kel", ContainerBuilder(4).folder("d\x1b").file(c.name, {1}).end().end().bytes());
        const RunResult listed = runKelx(dir.path(), {"l", "save"});
        EXPECT_EQ(listed.out, "-\td\\033/\n1\td\\033/" + std::string(c.listed) + "\n");
        EXPECT_EQ(listed.status, 0);
        const RunResult extracted = runKelx(dir.path(), {"x", "save"});
        EXPECT_NE(extracted.err.find("[./save/d?]\n\"./save/d?/" + std::string(c.shown) + "\"\n"), std::string::npos);
        EXPECT_EQ(readFile(dir / "save/d\x1b" / c.name), Bytes{1});
    }
}

// A name its listing already holds would overwrite the first entry or fail halfway:
// both commands refuse it at that record, before anything is made for it.
TEST(List, RepeatedNamesAreCorruptedForBothCommands)
{
    struct Case {
        const char* label;
        Bytes container;
        const char* lastLine;  // the progress line of the first entry, the last one shown
        const char* first;     // where the first entry stands, as it was made
        const char* detail;    // the record that repeats a name
    };
    const Case cases[] = {
        {"file, file", ContainerBuilder().file("a", {1}).file("a", {2}).end().bytes(), "\"./save/a\"\n", "a",
         "record at offset 81: \"a\""},
        {"file, folder", ContainerBuilder().file("a", {1}).folder("a").end().end().bytes(), "\"./save/a\"\n", "a",
         "record at offset 81: \"a\""},
        {"folder, folder", ContainerBuilder().folder("a").file("x", {1}).end().folder("a").end().end().bytes(),
         "\"./save/a/x\"\n", "a/x", "record at offset 193: \"a\""},
        {"folder, file", ContainerBuilder().folder("a").file("x", {1}).end().file("a", {2}).end().bytes(),
         "\"./save/a/x\"\n", "a/x", "record at offset 193: \"a\""},
        {"in a subfolder", ContainerBuilder().folder("d").file("x", {1}).file("y", {}).file("x", {2}).end().end().bytes(),
         "\"./save/d/y\"\n", "d/x", "record at offset 193: \"x\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        writeFile(dir / "save.kel", c.container);
        const RunResult listed = runKelx(dir.path(), {"l", "save"});
        EXPECT_EQ(listed.status, statusFor(corrupted));
        const RunResult extracted = runKelx(dir.path(), {"x", "save"});
        EXPECT_EQ(extracted.status, statusFor(corrupted));
        EXPECT_TRUE(extracted.err.ends_with(std::string(c.lastLine) + "kel-x: save.kel: " + c.detail +
                                            " repeats an earlier name in this folder\nerror: file corrupted\n"))
            << extracted.err;
        EXPECT_EQ(readFile(dir / "save" / c.first), Bytes{1});
    }
    // The same names in different listings, and names that differ in case, are fine.
    TempDir dir;
    writeFile(dir / "save.kel", ContainerBuilder(6).file("a", {1}).file("A", {2}).folder("d").file("a", {3}).end().end().bytes());
    EXPECT_EQ(runKelx(dir.path(), {"l", "save"}).status, 0);
}

// Windows opens "A" and "a" as one file: under its rules they are one name.
TEST(List, NamesDifferingInCaseRepeatUnderTheWindowsRules)
{
    const Bytes container = ContainerBuilder(4).file("Save.dat", {1}).file("save.DAT", {2}).file("x", {}).end().bytes();
    for (const NameRules rules : {NameRules::posix, NameRules::windows}) {
        const ResultCode expected = rules == NameRules::windows ? corrupted : ok;
        MemoryFileSystem memory;
        memory.rules = rules;
        memory.addFile("save.kel", container);
        EXPECT_EQ(runProgram(memory, "l", "save").status, expected);
        EXPECT_EQ(runProgram(memory, "x", "save").status, expected);
        EXPECT_EQ(memory.nodes().count("./save/x"), rules == NameRules::posix ? 1u : 0u);
    }
}

// A name Windows cannot make is no fault of the container: under the Windows rules
// "l" and the library's reader take the container as whole and list the name as it
// is, and only extraction refuses it, where it would make it (after the entry before
// it, and not where a selection leaves it out), in the words the listing once used.
// So with a backslash, which no platform makes, under either rules: the Windows
// program writes one for the trail byte of 表 (95 5C) when it packs under code page
// 932, and such a container is whole on Linux too.
TEST(List, NamesOnlyWindowsCannotMakeAreListedAndRefusedWhereMade)
{
    const std::pair<const char*, NameRules> names[] = {
        {"aux.txt", NameRules::windows}, {"a:b", NameRules::windows},       {"trail.", NameRules::windows},
        {"space ", NameRules::windows},  {"\x95\x5C.txt", NameRules::posix}, {"a\\b", NameRules::windows}};
    for (const auto& [name, rules] : names) {
        for (const bool folder : {false, true}) {
            SCOPED_TRACE(std::string(name) + (folder ? " folder" : " file") +
                         (rules == NameRules::windows ? " (Windows rules)" : " (POSIX rules)"));
            ContainerBuilder built(folder ? 5 : 3);
            built.file("before", {1});
            if (folder)
                built.folder(name).file("f", {2}).end();
            else
                built.file(name, {2});
            const Bytes container = built.end().bytes();
            const std::string refusal = "record at offset 81: " + nameProblem(name, rules);  // the second record
            std::string listedName;
            appendListable(listedName, name, rules);
            const std::string listed =
                folder ? "-\t" + listedName + "/\n1\t" + listedName + "/f\n" : "1\t" + listedName + "\n";
            for (const unsigned threads : {1u, 4u}) {
                MemoryFileSystem memory;
                memory.rules = rules;
                memory.addFile("save.kel", container);
                LockedFileSystem locked(memory);
                const ProgramRun list = runProgram(locked, "l", "save");
                EXPECT_EQ(list.status, ok) << list.console;
                EXPECT_EQ(list.listing, "1\tbefore\n" + listed);
                const ProgramRun extract = runProgram(locked, "x", "save", {}, threads);
                EXPECT_EQ(extract.status, corrupted);
                EXPECT_TRUE(extract.console.ends_with("\"./save/before\"\nkel-x: save.kel: " + refusal +
                                                      "\nerror: file corrupted\n"))
                    << extract.console;
                EXPECT_EQ(memory.tree("./save").size(), 1u);
                EXPECT_EQ(memory.find("./save/before")->data, Bytes{1});
            }

            MemoryFileSystem memory;
            memory.rules = rules;
            memory.addFile("save.kel", container);
            library::Reader reader;
            ASSERT_TRUE(reader.open(memory, "save.kel"));
            EXPECT_TRUE(reader.verify());
            EXPECT_EQ(reader.entryCount(), folder ? 3u : 2u);
            const Outcome all = reader.extract("./all", {}, {}, 1);
            EXPECT_EQ(all.code, corrupted);
            EXPECT_EQ(all.systemMessage, refusal);
            EXPECT_TRUE(reader.extract("./before", [](std::string_view path, bool) { return path == "before"; }, {}, 1));
            EXPECT_EQ(memory.tree("./before").size(), 1u);
            // A file inside the folder needs the folder, which cannot be made.
            const std::string inside = std::string(name) + "/f";
            const Outcome within =
                reader.extract("./within", [&](std::string_view path, bool) { return path == inside; }, {}, 1);
            EXPECT_EQ(within.code, folder ? corrupted : ok);
            EXPECT_EQ(within.systemMessage, folder ? refusal : "");
        }
    }
    // Elsewhere the same containers extract.
    MemoryFileSystem memory;
    memory.addFile("save.kel", ContainerBuilder(3).file("before", {1}).file("aux.txt", {2}).end().bytes());
    EXPECT_EQ(runProgram(memory, "x", "save").status, ok);
    EXPECT_EQ(memory.find("./save/aux.txt")->data, Bytes{2});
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
        ResultCode listCode;
        {
            WorkingFolder here(listed.path());
            listCode = runProgram(nativeFileSystem(), "l", "save").status;
        }
        ResultCode extractCode;
        {
            WorkingFolder here(extracted.path());
            extractCode = runProgram(nativeFileSystem(), "x", "save").status;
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
