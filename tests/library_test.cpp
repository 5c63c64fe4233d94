// The library's API as another program uses it: reading from a file and from memory,
// extraction that keeps every rule of "x", packing that matches "a", and containers
// built entry by entry.
#include "kelx/kelx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <mutex>
#include <thread>

#include "container/format.h"
#include "container/names.h"
#include "lib/internal.h"
#include "tests/memory_fs.h"
#include "tests/support.h"

namespace kelx {
namespace {

using namespace test;

TEST(Library, ReadsAContainerFromAFileOrFromMemory)
{
    const Example example;
    TempDir dir;
    writeFile(dir / "save.kel", example.container());
    ArchiveReader fromFile;
    ArchiveReader fromMemory;
    fromFile.open((dir / "save.kel").string());
    fromMemory.openBytes(example.container());
    for (const ArchiveReader* reader : {&fromFile, &fromMemory}) {
        const std::vector<ArchiveEntry>& entries = reader->entries();
        ASSERT_EQ(entries.size(), 4u);
        const std::pair<const char*, std::uint64_t> expected[] = {
            {"icon.sys", 80}, {"a.ico", 1100}, {"sub", 0}, {"sub/x.bin", 1312}};
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].path, expected[i].first);
            EXPECT_EQ(entries[i].folder, i == 2);
            if (!entries[i].folder) {
                EXPECT_EQ(entries[i].dataOffset, expected[i].second);
            }
        }
        EXPECT_EQ(reader->read(reader->find("sub/x.bin")->index), example.xbin);
        EXPECT_TRUE(reader->verify(std::nothrow));
        EXPECT_FALSE(reader->find("missing"));
    }
}

TEST(Library, FailuresCarryTheirCodePathAndSystemText)
{
    TempDir dir;
    ArchiveReader reader;
    const Outcome missing = reader.open(std::nothrow, (dir / "none.kel").string());
    EXPECT_EQ(missing.code, readFailed);
    EXPECT_EQ(missing.path, (dir / "none.kel").string());
    EXPECT_EQ(missing.systemMessage, "No such file or directory");
    EXPECT_EQ(missing.kind, FailureKind::other);

    // A folder where the container was named is told by its kind, through the C
    // interface, whether it is to be read or written.
    fs::create_directories(dir / "v1.2");
    for (const Outcome& folder :
         {reader.open(std::nothrow, (dir / "v1.2").string()), extractContainer(std::nothrow, dir / "v1.2", dir / "out"),
          createContainer(std::nothrow, dir.path(), dir / "v1.2")}) {
        EXPECT_EQ(folder.kind, FailureKind::folderNotContainer);
        EXPECT_EQ(folder.path, (dir / "v1.2").string());
    }

    // What a failed pack leaves: a zero header opens, but does not verify.
    Bytes zeroHeader = ContainerBuilder().file("f", {1}).end().bytes();
    reader.openBytes(zeroHeader);
    EXPECT_EQ(reader.verify(std::nothrow).code, corrupted);

    const Outcome packed = createContainer(std::nothrow, (dir / "nowhere").string(), (dir / "out.kel").string());
    EXPECT_EQ(packed.code, readFailed);
    EXPECT_EQ(packed.path, (dir / "nowhere").string());
    EXPECT_FALSE(fs::exists(dir / "out.kel"));
    EXPECT_EQ(messageFor(packed.code), "couldnt read file");
}

TEST(Library, ExtractionKeepsEveryRuleOfTheCommand)
{
    struct Case {
        const char* label;
        Bytes container;
        ResultCode code;
    };
    const Case cases[] = {
        {"dot-dot", ContainerBuilder().record("..", 1, 0).raw({1}).end().bytes(), corrupted},
        {"separator", ContainerBuilder().folder("a/b").end().end().bytes(), corrupted},
        {"repeated name", ContainerBuilder().file("a", {1}).file("a", {2}).end().bytes(), corrupted},
        {"cut contents", prefix(Example().container(), 600), readFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        writeFile(dir / "save.kel", c.container);
        const RunResult command = runKelx(dir.path(), {"x", "save"});
        EXPECT_EQ(command.status, statusFor(c.code));
        // The library refuses the same, at open already, and leaves nothing outside.
        ArchiveReader reader;
        EXPECT_EQ(reader.openBytes(std::nothrow, c.container).code, c.code);
        EXPECT_EQ(reader.extractAll(std::nothrow, (dir / "lib").string()).code, readFailed);  // nothing opened
    }

    // A folder swapped for a link is refused below the top, as by the command.
    TempDir dir;
    fs::create_directories(dir / "target");
    fs::create_directories(dir / "outside");
    fs::create_symlink(dir / "outside", dir / "target/sub");
    ArchiveReader reader;
    reader.openBytes(Example().container());
    const Outcome refused = reader.extractAll(std::nothrow, (dir / "target").string());
    EXPECT_EQ(refused.code, folderFailed);
    EXPECT_EQ(refused.path, (dir / "target/sub").string());
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

TEST(Library, ExtractsAllOrWhatASelectorChooses)
{
    const Example example;
    TempDir dir;
    example.writeTree(dir / "save");
    ArchiveReader reader;
    reader.openBytes(example.container());
    std::vector<std::string> seen;
    ASSERT_TRUE(reader.extractAll(std::nothrow, (dir / "all").string(), [&](const ProgressEvent& event) {
        if (event.kind != ProgressEvent::Kind::transfer)
            seen.emplace_back(event.path);
    }));
    EXPECT_EQ(snapshot(dir / "all"), snapshot(dir / "save"));
    const std::string all = (dir / "all").string();
    EXPECT_EQ(seen, (std::vector<std::string>{all, all + "/icon.sys", all + "/a.ico", all + "/sub", all + "/sub/x.bin"}));

    ASSERT_TRUE(reader.extract(std::nothrow, (dir / "one").string(),
                               [](std::string_view path, bool) { return path == "sub/x.bin"; }));
    EXPECT_EQ(snapshot(dir / "one"), (std::map<std::string, Bytes>{{"sub", {'/'}}, {"sub/x.bin", example.xbin}}));

    // Cut inside a file passed over, in a folder passed over: the failure names that
    // file by its own name, not by its path from the last folder made.
    writeFile(dir / "save.kel", example.container());
    ArchiveReader cut;
    cut.open((dir / "save.kel").string());
    fs::resize_file(dir / "save.kel", 1312 + 1);
    const Outcome failed =
        cut.extract(std::nothrow, (dir / "cut").string(), [](std::string_view path, bool) { return path == "a.ico"; });
    EXPECT_EQ(failed.code, readFailed);
    EXPECT_EQ(failed.systemMessage, "cut short at offset 1313 inside \"x.bin\"");
}

TEST(Library, PacksAsTheCommandDoesAndBuildsEntryByEntry)
{
    const Example example;
    TempDir dir;
    example.writeTree(dir / "save");
    ASSERT_EQ(runKelx(dir.path(), {"a", "save"}).status, 0);
    createContainer((dir / "save").string(), (dir / "library.kel").string());
    EXPECT_EQ(readFile(dir / "library.kel"), readFile(dir / "save.kel"));

    // Added in the worked example's order, from bytes and from a file.
    ArchiveWriter writer;
    writer.open((dir / "built.kel").string());
    writer.addFile("icon.sys", example.iconSys);
    writer.addFileFrom("a.ico", (dir / "save/a.ico").string());
    writer.addFile("sub/x.bin", example.xbin);
    for (const char* refused : {"", "a/../b", "x\\y", "sub/x.bin", "a.ico/inner", "./z"})
        EXPECT_EQ(writer.addFile(std::nothrow, refused, {}).code, badName) << refused;
    EXPECT_EQ(writer.addFolder(std::nothrow, std::string(49, 'n')).code, badName);
    EXPECT_FALSE(fs::exists(dir / "built.kel"));  // nothing written before finish
    writer.finish();
    EXPECT_EQ(readFile(dir / "built.kel"), example.container());

    // Neither open nor finish replaces what is no container.
    writeFile(dir / "notes.kel", "my notes");
    ArchiveWriter overNotes;
    const Outcome refused = overNotes.open(std::nothrow, (dir / "notes.kel").string());
    EXPECT_EQ(refused.code, writeFailed);
    EXPECT_EQ(refused.path, (dir / "notes.kel").string());
    EXPECT_EQ(refused.systemMessage, "not a kel container, so it is left as it is");
    ArchiveWriter late;
    late.open((dir / "late.kel").string());
    const std::string_view meanwhile = "arrived meanwhile";
    writeFile(dir / "late.kel", meanwhile);
    EXPECT_EQ(late.finish(std::nothrow).code, writeFailed);
    EXPECT_EQ(readFile(dir / "late.kel"), Bytes(meanwhile.begin(), meanwhile.end()));
    EXPECT_EQ(readFile(dir / "notes.kel").size(), 8u);

    // One dropped unfinished writes nothing.
    {
        ArchiveWriter dropped;
        dropped.open((dir / "dropped.kel").string());
        dropped.addFolder("a/b");
    }
    EXPECT_FALSE(fs::exists(dir / "dropped.kel"));
}

// A writer opened new takes the name at once, with an empty file that finish()
// replaces and nothing else: what took the name meanwhile stays as it is, with nothing
// left beside it; an unfinished or failed writer gives the name back.
TEST(Library, AWriterOpenedNewReplacesOnlyTheFileItMade)
{
    const Example example;
    TempDir dir;
    const fs::path path = dir / "new.kel";
    ArchiveWriter first;
    ASSERT_TRUE(first.openNew(std::nothrow, path));
    EXPECT_TRUE(fs::is_regular_file(path) && fs::file_size(path) == 0);
    ArchiveWriter second;
    const Outcome taken = second.openNew(std::nothrow, path);
    EXPECT_EQ(taken.code, writeFailed);
    EXPECT_EQ(taken.systemCode, EEXIST);
    ASSERT_TRUE(first.addFile(std::nothrow, "icon.sys", example.iconSys));
    ASSERT_TRUE(first.addFile(std::nothrow, "a.ico", example.icon));
    ASSERT_TRUE(first.addFile(std::nothrow, "sub/x.bin", example.xbin));
    ASSERT_TRUE(first.finish(std::nothrow));
    EXPECT_EQ(readFile(path), example.container());

    const std::pair<const char*, void (*)(const fs::path&)> takers[] = {
        {"a document", [](const fs::path& name) { writeFile(name, "saved meanwhile"); }},
        {"a folder", [](const fs::path& name) { fs::create_directory(name); }},
        {"a link", [](const fs::path& name) { fs::create_symlink("../new.kel", name); }},
        {"nothing", [](const fs::path&) {}},
    };
    for (const auto& [label, take] : takers) {
        SCOPED_TRACE(label);
        const fs::path folder = dir / label;
        fs::create_directory(folder);
        ArchiveWriter writer;
        ASSERT_TRUE(writer.openNew(std::nothrow, folder / "taken.kel"));
        ASSERT_TRUE(writer.addFile(std::nothrow, "f", "mine"));
        fs::remove(folder / "taken.kel");
        take(folder / "taken.kel");
        const auto before = snapshot(folder);
        const Outcome finished = writer.finish(std::nothrow);
        EXPECT_EQ(finished.code, writeFailed);
        EXPECT_EQ(finished.path, (folder / "taken.kel").string());
        EXPECT_EQ(finished.systemMessage, "something else took this name while the pack ran, so it is left as it is");
        EXPECT_EQ(snapshot(folder), before);
    }
    EXPECT_EQ(readFile(path), example.container());

    {
        ArchiveWriter dropped;
        ASSERT_TRUE(dropped.openNew(std::nothrow, dir / "dropped.kel"));
    }
    ArchiveWriter failing;
    ASSERT_TRUE(failing.openNew(std::nothrow, dir / "failing.kel"));
    ASSERT_TRUE(failing.addFileFrom(std::nothrow, "gone", (dir / "no such file").string()));
    EXPECT_EQ(failing.finish(std::nothrow).code, readFailed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dropped.kel")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "failing.kel")));
}

// The library's writer and packing are one packer: over the same tree they give the
// same bytes, or fail with the same code.
TEST(Library, TheWriterPacksATreeAsPackingDoes)
{
    const Example example;
    struct Case {
        const char* label;
        void (*make)(const fs::path& tree, const Example& example);
        ResultCode code;
    };
    const Case cases[] = {
        {"the container it replaces inside",
         [](const fs::path& tree, const Example& e) {
             e.writeTree(tree);
             writeFile(tree / "box.kel", e.container());
         },
         ok},
        {"ICON.SYS in capitals",
         [](const fs::path& tree, const Example& e) {
             writeFile(tree / "ICON.SYS", e.iconSys);
             writeFile(tree / "a.ico", e.icon);
             writeFile(tree / "sub/icon.sys", e.iconSys);
         },
         ok},
        {"a name of 49 bytes", [](const fs::path& tree, const Example&) { writeFile(tree / std::string(49, 'n'), "x"); },
         badName},
        {"a FIFO", [](const fs::path& tree, const Example&) { ASSERT_EQ(::mkfifo((tree / "p").c_str(), 0644), 0); },
         readFailed},
        {"several that cannot be stored",
         [](const fs::path& tree, const Example& e) {
             e.writeTree(tree);
             writeFile(tree / std::string(49, 'n'), "x");
             ASSERT_EQ(::mkfifo((tree / "p").c_str(), 0644), 0);
             writeFile(tree / "sub" / std::string(50, 'n'), "x");
         },
         badName},
    };
    const auto further = [](const Outcome& outcome) {
        std::vector<std::pair<std::string, std::string>> named;
        for (const RefusedEntry& entry : outcome.further)
            named.emplace_back(entry.path, entry.reason);
        return named;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const fs::path tree = dir / "box";
        fs::create_directories(tree / "sub");
        c.make(tree, example);
        const std::string container = (tree / "box.kel").string();
        const Bytes before = fs::exists(container) ? readFile(container) : Bytes{};

        const Outcome packed = createContainer(std::nothrow, tree.string(), container);
        EXPECT_EQ(packed.code, c.code) << packed.systemMessage;
        const Bytes fromPacking = fs::exists(container) ? readFile(container) : Bytes{};
        if (!before.empty())
            writeFile(container, before);
        else
            fs::remove(container);

        ArchiveWriter writer;
        writer.open(container);
        Outcome written = writer.addTree(std::nothrow, "", tree.string());
        if (written)
            written = writer.finish(std::nothrow);
        EXPECT_EQ(written.code, c.code) << written.systemMessage;
        EXPECT_EQ(written.path, packed.path);
        EXPECT_EQ(written.systemMessage, packed.systemMessage);
        EXPECT_EQ(further(written), further(packed));
        if (std::string_view(c.label) == "several that cannot be stored") {
            const std::vector<std::pair<std::string, std::string>> expected = {
                {(tree / "p").string(), "a FIFO"},
                {(tree / "sub" / std::string(50, 'n')).string(), "name longer than 48 bytes (50)"}};
            EXPECT_EQ(further(packed), expected);
        }
        EXPECT_EQ(packed.furtherUnlisted, 0u);
        const Bytes fromWriter = fs::exists(container) ? readFile(container) : Bytes{};
        EXPECT_TRUE(fromWriter == fromPacking);
        if (c.code == ok) {
            EXPECT_NE(fromWriter, before);
        }
    }
}

// Under either platform's rules the writer's tree and packing's are one walk: the same
// bytes, or the same refusal of the same entry in the same words, case twins among
// them (Windows takes Save.dat and save.dat as one file, and in code page 1252 É.txt
// and é.txt too).
TEST(Library, TheWriterAndPackingAgreeUnderBothRules)
{
    struct Case {
        const char* label;
        std::vector<const char*> files;  // below ./save
        const char* windowsRefuses;      // the entry, where the Windows rules refuse the tree
    };
    const Case cases[] = {
        {"distinct names", {"icon.sys", "a.ico", "sub/x.bin", "sub/y"}, nullptr},
        {"ASCII case twins", {"Save.dat", "save.dat"}, "./save/save.dat"},
        {"case twins beyond ASCII", {"\xC9.txt", "\xE9.txt"}, "./save/\xE9.txt"},
        {"case twins a folder down", {"a", "sub/NOTES", "sub/notes"}, "./save/sub/notes"},
        {"a name Windows cannot make", {"a", "b:c"}, "./save/b:c"},
    };
    for (const NameRules rules : {NameRules::posix, NameRules::windows}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (rules == NameRules::windows ? ", Windows" : ", POSIX"));
            const auto made = [&] {
                auto memory = std::make_unique<MemoryFileSystem>();
                memory->rules = rules;
                for (const char* file : c.files)
                    memory->addFile(std::string("./save/") + file, Bytes(std::strlen(file), 'k'));
                return memory;
            };
            const std::unique_ptr<MemoryFileSystem> packed = made();
            const Outcome packing = library::createContainer(*packed, "./save", "save.kel", {}, 1);
            const std::unique_ptr<MemoryFileSystem> written = made();
            library::Writer writer;
            Outcome writing = writer.open(*written, "save.kel");
            if (writing)
                writing = writer.addTree("", "./save");
            if (writing)
                writing = writer.finish({});

            const bool refused = rules == NameRules::windows && c.windowsRefuses;
            EXPECT_EQ(packing.code, refused ? badName : ok);
            EXPECT_EQ(writing.code, packing.code);
            EXPECT_EQ(writing.path, packing.path);
            EXPECT_EQ(writing.systemMessage, packing.systemMessage);
            if (refused) {
                EXPECT_EQ(writing.path, c.windowsRefuses);
                EXPECT_EQ(packed->find("save.kel"), nullptr);
                EXPECT_EQ(written->find("save.kel"), nullptr);
            } else {
                ASSERT_NE(written->find("save.kel"), nullptr);
                EXPECT_EQ(written->find("save.kel")->data, packed->find("save.kel")->data);
            }
        }
    }
}

// The writer's entries given one by one are judged by the names' keys under the
// platform's rules, so that whatever finish() writes, "x" there extracts: under the
// Windows rules a case twin is refused as packing refuses one. A refused add, a tree
// that fails part way among them, adds nothing: what follows is written as if it had
// never been asked.
TEST(Library, TheWriterRefusesWhatTheReaderWouldUnderBothRules)
{
    enum class Kind { folder, bytes, tree };
    struct Step {
        Kind kind;
        const char* path;
        const char* source;  // of a tree
        std::string_view windows;  // the reason each refuses it for; empty where it is added
        std::string_view posix;
        const char* refused;  // what the refusal names
    };
    constexpr std::string_view repeated = "a repeated name";
    struct Case {
        const char* label;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"case twins",
         {{Kind::bytes, "a.txt", nullptr, {}, {}, nullptr},
          {Kind::bytes, "A.txt", nullptr, caseTwin, {}, "A.txt"},
          {Kind::bytes, "\xC9.txt", nullptr, {}, {}, nullptr},
          {Kind::bytes, "\xE9.txt", nullptr, caseTwin, {}, "\xE9.txt"}}},
        {"a folder's twin on the way",
         {{Kind::folder, "Sub", nullptr, {}, {}, nullptr},
          {Kind::bytes, "sub/x", nullptr, caseTwin, {}, "sub/x"},
          {Kind::bytes, "Sub/x", nullptr, {}, {}, nullptr}}},
        {"a tree's twin of a given name",
         {{Kind::bytes, "save.dat", nullptr, {}, {}, nullptr},
          {Kind::tree, "", "./tree", caseTwin, {}, "./tree/Save.dat"}}},
        {"exact repeats",
         {{Kind::bytes, "a.txt", nullptr, {}, {}, nullptr},
          {Kind::bytes, "a.txt", nullptr, repeated, repeated, "a.txt"},
          {Kind::folder, "a.txt", nullptr, repeated, repeated, "a.txt"},
          {Kind::folder, "d", nullptr, {}, {}, nullptr},
          {Kind::bytes, "d", nullptr, "a repeated name: a folder holds it", "a repeated name: a folder holds it", "d"},
          {Kind::tree, "d", "./tree", {}, {}, nullptr},
          {Kind::bytes, "d/sub/x", nullptr, repeated, repeated, "d/sub/x"}}},
        {"a tree refused part way adds nothing",
         {{Kind::bytes, "d/y", nullptr, {}, {}, nullptr},
          {Kind::tree, "", "./bad", "name longer than 48 bytes (49)", "name longer than 48 bytes (49)",
           "./bad/nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
          {Kind::bytes, "d/x", nullptr, {}, {}, nullptr},
          {Kind::tree, "new/deeper", "./bad", "name longer than 48 bytes (49)", "name longer than 48 bytes (49)",
           "./bad/nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
          {Kind::bytes, "new", nullptr, {}, {}, nullptr},
          {Kind::tree, "sub", "./tree", {}, {}, nullptr}}},
    };
    const auto add = [](library::Writer& writer, const Step& step) {
        switch (step.kind) {
        case Kind::folder: return writer.addFolder(step.path);
        case Kind::bytes: return writer.addFile(step.path, Bytes(3, 'b'));
        case Kind::tree: return writer.addTree(step.path, step.source);
        }
        return Outcome{};
    };
    for (const NameRules rules : {NameRules::posix, NameRules::windows}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (rules == NameRules::windows ? ", Windows" : ", POSIX"));
            const auto made = [&] {
                auto memory = std::make_unique<MemoryFileSystem>();
                memory->rules = rules;
                memory->addFile("./tree/Save.dat", Bytes(5, 't'));
                memory->addFile("./tree/sub/x", Bytes(6, 't'));
                memory->addFile("./bad/d/x", Bytes(7, 't'));
                memory->addFile("./bad/" + std::string(49, 'n'), {});
                return memory;
            };
            const std::unique_ptr<MemoryFileSystem> asked = made();
            const std::unique_ptr<MemoryFileSystem> added = made();
            library::Writer writer;
            library::Writer onlyAdded;  // given only the steps the first one took
            ASSERT_TRUE(writer.open(*asked, "save.kel"));
            ASSERT_TRUE(onlyAdded.open(*added, "save.kel"));
            for (const Step& step : c.steps) {
                SCOPED_TRACE(step.path);
                const std::string_view reason = rules == NameRules::windows ? step.windows : step.posix;
                const Outcome outcome = add(writer, step);
                if (reason.empty()) {
                    ASSERT_TRUE(outcome) << outcome.path << ": " << outcome.systemMessage;
                    ASSERT_TRUE(add(onlyAdded, step));
                    continue;
                }
                EXPECT_EQ(outcome.code, badName);
                EXPECT_EQ(outcome.path, step.refused);
                EXPECT_EQ(outcome.systemMessage, reason);
            }
            ASSERT_TRUE(writer.finish({}));
            ASSERT_TRUE(onlyAdded.finish({}));
            EXPECT_EQ(asked->find("save.kel")->data, added->find("save.kel")->data);
            const Outcome extracted = library::extractContainer(*asked, "save.kel", "./out", {}, false, 1);
            EXPECT_TRUE(extracted) << extracted.path << ": " << extracted.systemMessage;
        }
    }
}

// The library's writer and reader meet every injected fault too: each step of writing
// a container entry by entry (a tree from disk among them), and of reading it back and
// extracting it, fails with a code that names what it struck, or costs nothing; and
// leaves nothing open, and the container that stood there whole.
TEST(Library, EveryStepOfWritingAndReadingFailsCleanly)
{
    const Example example;
    const auto tree = [&](test::MemoryFileSystem& memory) {
        memory.addFile("./save/icon.sys", example.iconSys);
        memory.addFile("./save/a.ico", example.icon);
        memory.addFile("./save/sub/x.bin", example.xbin);
        memory.addFile("./save/sub/big", randomBytes(300 << 10, 3));
    };
    const Bytes previous = ContainerBuilder(1).end().bytes();
    Bytes written;
    int faults = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        test::MemoryFileSystem memory;
        tree(memory);
        memory.addFile("save.kel", previous);
        test::FaultyFileSystem faulty(memory, n);
        Outcome outcome;
        {
            library::Writer writer;
            outcome = writer.open(faulty, "save.kel");
            if (outcome)
                outcome = writer.addTree("", "./save");
            if (outcome)
                outcome = writer.addFile("extra/bytes.bin", Bytes(5000, 7));
            if (outcome)
                outcome = writer.finish({});
        }
        EXPECT_EQ(memory.openCount(), 0);
        if (!outcome) {
            EXPECT_FALSE(outcome.path.empty());
            EXPECT_EQ(memory.find("save.kel")->data, previous);
        }
        if (!faulty.fault()) {
            ASSERT_TRUE(outcome) << outcome.path;
            written = memory.find("save.kel")->data;
            break;
        }
        faults += !outcome;
    }
    EXPECT_GT(faults, 10);

    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        test::MemoryFileSystem memory;
        memory.addFile("save.kel", written);
        test::FaultyFileSystem faulty(memory, n);
        Outcome outcome;
        {
            library::Reader reader;
            outcome = reader.open(faulty, "save.kel");
            std::vector<std::uint8_t> contents;
            if (outcome)
                outcome = reader.verify();
            if (outcome) {
                ArchiveEntry xbin;
                ASSERT_TRUE(reader.stat(reader.indexOf("sub/x.bin").value(), xbin));
                contents.resize(xbin.size);
                outcome = library::Reader::readRange(*reader.held(), xbin.dataOffset, contents);
            }
            if (outcome)
                outcome = reader.extract("./out", {}, {}, 1);
            if (outcome) {
                EXPECT_EQ(contents, example.xbin);
            }
        }
        EXPECT_EQ(memory.openCount(), 0);
        if (!outcome) {
            EXPECT_FALSE(outcome.path.empty());
        }
        if (!faulty.fault()) {
            ASSERT_TRUE(outcome) << outcome.path;
            EXPECT_EQ(memory.find("./out/sub/x.bin")->data, example.xbin);
            break;
        }
    }
}

// A reader keeps each entry as its name and its folder: a hostile container of 8,000
// nested folders with 20 files in each, whose paths would take 1.3 GB, opens and
// answers within 256 MiB of address space, and builds a path when asked.
TEST(Bounds, AReaderOfADeepContainerHoldsNoPaths)
{
#ifdef KELX_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory alone is past any such limit";
#endif
    constexpr int depth = 8000;
    ContainerBuilder builder;
    for (int level = 0; level < depth; ++level) {
        for (int i = 0; i < 20; ++i)
            builder.file('f' + std::to_string(i), {});
        builder.folder("d");
    }
    for (int level = 0; level <= depth; ++level)
        builder.end();
    const Bytes container = builder.bytes();
    const std::string deepest = [] {
        std::string path;
        for (int level = 1; level < depth; ++level)
            path += "d/";
        return path + "f19";  // the last file, in the last level that holds files
    }();

    EXPECT_EQ(exitStatusWithin(256u << 20, [&] {
        ArchiveReader reader;
        if (!reader.openView(std::nothrow, container))
            return 3;
        if (reader.entryCount() != 21u * depth)
            return 4;
        const std::optional<ArchiveEntry> found = reader.find(deepest);
        if (!found || found->path != deepest || reader.entry(21u * depth - 2).path != deepest || reader.find(deepest + "x"))
            return 5;
        return 0;
    }), 0);
}

// A reader keeps the file it opened, streams an entry a part at a time, and takes no
// caller-built entry past the end of its container.
TEST(Library, ReadersKeepTheirFileStreamEntriesAndCheckBounds)
{
    const Example example;
    TempDir dir;
    writeFile(dir / "save.kel", example.container());
    ArchiveReader reader;
    reader.open((dir / "save.kel").string());
    // Another container takes the name, as a pack gives it one.
    writeFile(dir / "new.kel", ContainerBuilder().file("other", {1}).end().bytes());
    fs::rename(dir / "new.kel", dir / "save.kel");

    const std::optional<ArchiveEntry> xbin = reader.find("sub/x.bin");
    ASSERT_TRUE(xbin);
    EntryStream stream = reader.openEntry(xbin->index);
    std::vector<std::uint8_t> streamed;
    std::uint8_t part[3];
    for (std::size_t count = 1; count > 0;) {
        count = stream.read(part);
        streamed.insert(streamed.end(), part, part + count);
    }
    EXPECT_EQ(streamed, example.xbin);
    stream.seek(7);
    const std::size_t count = stream.read(part);
    EXPECT_EQ(std::vector<std::uint8_t>(part, part + count), Bytes(example.xbin.begin() + 7, example.xbin.end()));
    EXPECT_EQ(reader.find("sub")->dataOffset, 1256u);  // where its listing begins

    // Bytes the caller keeps are read in place.
    const Bytes bytes = example.container();
    ArchiveReader view;
    view.openView(bytes);
    EXPECT_EQ(view.read(view.find("a.ico")->index), example.icon);

    // An entry is named by its index alone, so nothing reaches outside one: past the
    // last, or a folder's, fails in either form.
    for (ArchiveReader* r : {&reader, &view}) {
        for (const auto& [index, code] : {std::pair{std::size_t{4}, badArgument}, {std::size_t{2}, readFailed}}) {
            std::vector<std::uint8_t> contents;
            ArchiveEntry entry;
            EXPECT_EQ(r->read(std::nothrow, index, contents).code, code);
            EXPECT_EQ(r->openEntry(std::nothrow, index, stream).code, code);
            EXPECT_EQ(r->entry(std::nothrow, index, entry).code, code == badArgument ? badArgument : ok);
        }
    }
}

// A callback that says stop, through the C interface or by throwing in C++, ends the
// work at once and cleanly: the container name keeps what it held, and the reader
// goes on working.
TEST(Library, ACallbackStopsTheWorkCleanly)
{
    const Example example;
    TempDir dir;
    example.writeTree(dir / "save");
    const Bytes previous = ContainerBuilder(1).end().bytes();
    writeFile(dir / "save.kel", previous);
    const std::string folder = (dir / "save").string(), container = (dir / "save.kel").string();

    // C: a progress callback that returns nonzero at the second file.
    int seen = 0;
    const kelx_progress_fn stopAtSecond = [](const kelx_event* event, void* user) {
        return event->kind == KELX_EVENT_FILE && ++*static_cast<int*>(user) == 2 ? 1 : 0;
    };
    kelx_error* error = nullptr;
    EXPECT_EQ(kelx_create(folder.c_str(), container.c_str(), stopAtSecond, &seen, 1, &error), KELX_CANCELLED);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(kelx_error_code(error), KELX_CANCELLED);
    kelx_error_free(error);
    EXPECT_EQ(readFile(dir / "save.kel"), previous);

    // C++: an exception from the callback leaves the call as it was thrown.
    struct Stop {};
    const ProgressCallback throwing = [](const ProgressEvent& event) {
        if (event.kind == ProgressEvent::Kind::file)
            throw Stop{};
    };
    EXPECT_THROW(createContainer(folder, container, throwing), Stop);
    EXPECT_EQ(readFile(dir / "save.kel"), previous);
    ArchiveReader reader;
    reader.openBytes(example.container());
    EXPECT_THROW(reader.extractAll(dir / "out", throwing), Stop);
    EXPECT_THROW((void)reader.extract(std::nothrow, dir / "out", [](std::string_view, bool) -> bool { throw Stop{}; }),
                 Stop);
    reader.extractAll(dir / "again");
    EXPECT_EQ(snapshot(dir / "again"), snapshot(dir / "save"));
}

// A file's contents come in whatever contiguous form the caller holds them; a
// literal is its characters, without its closing NUL.
TEST(Library, ContentsComeInAnyContiguousForm)
{
    TempDir dir;
    ArchiveWriter writer;
    writer.open(dir / "forms.kel");
    const std::string text = "ab";
    const std::vector<char> chars = {'a', 'b'};
    const std::byte bytes[] = {std::byte{'a'}, std::byte{'b'}};
    writer.addFile("literal", "ab");
    writer.addFile("view", std::string_view(text));
    writer.addFile("string", text);
    writer.addFile("chars", chars);
    writer.addFile("bytes", bytes);
    writer.addFile("span", std::span<const std::uint8_t>(Bytes{'a', 'b'}));
    writer.finish();
    ArchiveReader reader;
    reader.open(dir / "forms.kel");
    ASSERT_EQ(reader.entryCount(), 6u);
    for (const ArchiveEntry& entry : reader.entries()) {
        EXPECT_EQ(reader.read(entry.index), (Bytes{'a', 'b'})) << entry.path;
    }
}

// A stream holds the container it was opened on: whatever then happens to its
// reader, it reads that container's bytes or fails, and never another's. A failed
// open leaves the reader closed, whatever the cause.
TEST(Library, AStreamOutlivesWhatItsReaderDoes)
{
    const Example example;
    TempDir dir;
    writeFile(dir / "save.kel", example.container());
    writeFile(dir / "other.kel", ContainerBuilder().file("x.bin", Bytes(example.xbin.size(), 'o')).end().bytes());
    writeFile(dir / "junk.kel", std::string_view("not a container at all"));
    const struct {
        const char* label;
        std::function<void(ArchiveReader&)> then;
    } cases[] = {
        {"opened on another container", [&](ArchiveReader& r) { (void)r.open(std::nothrow, dir / "other.kel"); }},
        {"opened on a file that is no container",
         [&](ArchiveReader& r) { (void)r.open(std::nothrow, dir / "junk.kel"); }},
        {"opened on a missing file", [&](ArchiveReader& r) { (void)r.open(std::nothrow, dir / "missing.kel"); }},
        {"moved from", [](ArchiveReader& r) { ArchiveReader taken = std::move(r); }},
        {"closed", [](ArchiveReader& r) { r.close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto reader = std::make_unique<ArchiveReader>();
        reader->open(dir / "save.kel");
        EntryStream stream = reader->openEntry(reader->find("sub/x.bin")->index);
        c.then(*reader);
        if (std::string_view(c.label).find("opened on") == 0) {
            EXPECT_EQ(reader->isOpen(), std::string_view(c.label) == "opened on another container");
        }
        reader.reset();
        std::vector<std::uint8_t> streamed(64);
        streamed.resize(stream.read(streamed));
        EXPECT_EQ(streamed, example.xbin);
    }
    EntryStream never;
    std::uint8_t part[4];
    std::size_t count = 0;
    EXPECT_EQ(never.read(std::nothrow, part, count).code, readFailed);
}

// The bytes resident in this process now.
std::uint64_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A container that comes through a pipe is kept on disk, not in memory: it can be
// read only once, and may be larger than memory.
TEST(Library, APipesContainerIsKeptOnDisk)
{
    constexpr std::uint32_t size = 96u << 20;
    Bytes frame = ContainerBuilder(2).file("big", {}).end().bytes();
    for (int i = 0; i < 4; ++i)
        frame[headerSize + nameSize + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::thread feeder([&] {
        const Bytes part(1 << 20, 'p');
        bool fed = ::write(ends[1], frame.data(), headerSize + recordSize) == static_cast<ssize_t>(headerSize + recordSize);
        for (std::uint32_t at = 0; fed && at < size; at += static_cast<std::uint32_t>(part.size()))
            fed = ::write(ends[1], part.data(), part.size()) == static_cast<ssize_t>(part.size());
        if (fed)
            fed = ::write(ends[1], frame.data() + headerSize + recordSize, recordSize) == recordSize;
        ::close(ends[1]);
    });
    const std::uint64_t before = residentBytes();
    ArchiveReader reader;
    const Outcome opened = reader.openHandle(std::nothrow, ends[0], "<pipe>");
    const std::uint64_t after = residentBytes();
    feeder.join();
    ::close(ends[0]);
    ASSERT_TRUE(opened) << opened.systemMessage;
    EXPECT_LT(after - std::min(after, before), std::uint64_t{32} << 20);
    EntryStream stream = reader.openEntry(reader.find("big")->index);
    stream.seek(size - 3);
    std::uint8_t last[8];
    const std::size_t count = stream.read(last);
    EXPECT_EQ(std::string(last, last + count), "ppp");
    EXPECT_TRUE(reader.verify(std::nothrow));
}

// Feeds a pipe, or the FIFO at a path, as a writer that stays open does: `bytes`, then
// where `endless` more and more until the reader lets go, then nothing until the case is
// done. Should the case not be done in 20 seconds (a reader waiting on the pipe anew),
// it lets go, and opens the FIFO again and again, so that the reader sees its end and
// the case fails rather than hangs.
class Feeder {
public:
    Feeder(int end, Bytes bytes, bool endless = false) : end_(end) { start(std::move(bytes), endless); }
    Feeder(fs::path fifo, Bytes bytes) : fifo_(std::move(fifo)) { start(std::move(bytes), false); }
    ~Feeder() { finish(); }

    // The case is done.
    void finish()
    {
        {
            const std::lock_guard<std::mutex> held(lock_);
            done_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    std::uint64_t written() const { return written_; }

private:
    void start(Bytes bytes, bool endless)
    {
        std::signal(SIGPIPE, SIG_IGN);
        thread_ = std::thread([this, bytes = std::move(bytes), endless] {
            if (!fifo_.empty())
                end_ = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
            const Bytes more(64 << 10, 'p');
            bool fed = end_ >= 0 && ::write(end_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
            written_ += fed ? bytes.size() : 0;
            while (fed && endless) {
                fed = ::write(end_, more.data(), more.size()) == static_cast<ssize_t>(more.size());
                written_ += fed ? more.size() : 0;
            }
            std::unique_lock<std::mutex> held(lock_);
            changed_.wait_for(held, std::chrono::seconds(20), [this] { return done_; });
            ::close(end_);
            while (!fifo_.empty() && !done_) {
                held.unlock();
                ::close(::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                held.lock();
            }
        });
    }

    int end_ = -1;
    fs::path fifo_;
    std::atomic<std::uint64_t> written_{0};
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

// Sets an environment variable for the life of the object.
class Environment {
public:
    Environment(const char* name, const std::string& value) : name_(name)
    {
        if (const char* was = std::getenv(name))
            previous_ = was;
        ::setenv(name, value.c_str(), 1);
    }
    ~Environment()
    {
        if (previous_)
            ::setenv(name_, previous_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

// The bytes of the files this process holds open in `folder`, names removed or not.
std::uint64_t heldIn(const fs::path& folder)
{
    std::uint64_t held = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code failed;
        const fs::path target = fs::read_symlink(fd.path(), failed);
        struct stat st{};
        if (!failed && target.string().starts_with(folder.string() + "/") && ::stat(fd.path().c_str(), &st) == 0)
            held += static_cast<std::uint64_t>(st.st_size);
    }
    return held;
}

// A container that comes through a pipe, by descriptor, as a FIFO named by its path, or
// by a path to the descriptor (what <(...) gives), is judged by its header before more
// is read: what is no container fails at once, leaving the rest of the pipe unread. A
// container is read as far as its top end record while its writer stays open, kept
// only that far, and every later call reads that copy.
TEST(Library, APipeIsJudgedByItsHeaderAndKeptToItsEndRecord)
{
    const Example example;
    TempDir dir;
    example.writeTree(dir / "tree");
    fs::create_directories(dir / "scratch");
    const Environment scratch("TMPDIR", (dir / "scratch").string());
    const Bytes text(100, 'y');
    Bytes trailed = example.container();
    trailed.insert(trailed.end(), text.begin(), text.end());
    enum class Named { descriptor, fifo, descriptorPath };
    for (const Named named : {Named::descriptor, Named::fifo, Named::descriptorPath}) {
        for (const bool container : {false, true}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(named)) + (container ? ": a container" : ": text"));
            const Bytes& fed = container ? trailed : text;
            int ends[2] = {-1, -1};
            std::optional<Feeder> feeder;
            if (named == Named::fifo) {
                fs::remove(dir / "c.fifo");
                ASSERT_EQ(::mkfifo((dir / "c.fifo").c_str(), 0600), 0);
                feeder.emplace(dir / "c.fifo", fed);
            } else {
                ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
                feeder.emplace(ends[1], fed);
            }
            const auto start = std::chrono::steady_clock::now();
            kelx_reader* reader = nullptr;
            kelx_error* error = nullptr;
            const std::string path = named == Named::fifo ? (dir / "c.fifo").string()
                                                          : "/dev/fd/" + std::to_string(ends[0]);
            const int code = named == Named::descriptor ? kelx_reader_open_handle(&reader, ends[0], "<pipe>", &error)
                                                        : kelx_reader_open(&reader, path.c_str(), &error);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
            if (!container) {
                EXPECT_EQ(code, KELX_UNKNOWN_FORMAT);
                EXPECT_EQ(reader, nullptr);
                if (named != Named::fifo) {
                    char rest[200];
                    ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
                    EXPECT_EQ(::read(ends[0], rest, sizeof rest), static_cast<ssize_t>(text.size() - headerSize));
                }
            } else {
                ASSERT_EQ(code, KELX_OK) << (error ? kelx_error_reason(error) : "");
                EXPECT_EQ(heldIn(dir / "scratch"), example.container().size());
                EXPECT_EQ(kelx_reader_count(reader), 4u);
                std::size_t index = 0;
                kelx_stat stat{};
                stat.struct_size = sizeof stat;
                ASSERT_EQ(kelx_reader_find(reader, "sub/x.bin", &index, &error), 1);
                ASSERT_EQ(kelx_reader_stat(reader, index, &stat, &error), KELX_OK);
                Bytes contents(stat.size);
                std::size_t count = 0;
                EXPECT_EQ(kelx_reader_read(reader, index, 0, contents.data(), contents.size(), &count, &error),
                          KELX_OK);
                EXPECT_EQ(contents, example.xbin);
                EXPECT_EQ(kelx_reader_verify(reader, &error), KELX_OK);
                for (const char* into : {"out", "out"}) {
                    const std::string folder = (dir / into).string();
                    EXPECT_EQ(kelx_reader_extract(reader, folder.c_str(), nullptr, nullptr, nullptr, nullptr, 0, &error),
                              KELX_OK);
                    EXPECT_EQ(snapshot(dir / into), snapshot(dir / "tree"));
                }
            }
            kelx_error_free(error);
            kelx_reader_close(reader);
            feeder.reset();
            for (const int end : ends)
                ::close(end);
        }
    }
}

// Keeping a pipe's container stops within a buffer of where its caller's callback
// says stop.
TEST(Library, KeepingAPipeStopsWhenItsCallbackSaysSo)
{
    Bytes frame = ContainerBuilder(2).file("big", {}).bytes();
    constexpr std::uint32_t size = 1u << 30;
    for (int i = 0; i < 4; ++i)
        frame[headerSize + nameSize + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Feeder feeder(ends[1], frame, true);
    struct Told {
        int events = 0;
        std::uint64_t kept = 0;
    } told;
    const kelx_progress_fn stopAtSecond = [](const kelx_event* event, void* user) {
        auto& seen = *static_cast<Told*>(user);
        seen.kept = event->done;
        return event->kind == KELX_EVENT_TRANSFER && ++seen.events == 2 ? 1 : 0;
    };
    kelx_reader* reader = nullptr;
    EXPECT_EQ(kelx_reader_open_handle_progress(&reader, ends[0], "<pipe>", stopAtSecond, &told, nullptr),
              KELX_CANCELLED);
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(told.events, 2);
    EXPECT_LE(told.kept, std::uint64_t{2} << 20);
    ::close(ends[0]);
    feeder.finish();
    EXPECT_LT(feeder.written(), std::uint64_t{4} << 20);
    ::close(ends[1]);
}

// A FIFO whose writer pauses, named to an extraction or to a reader that keeps it:
// the callback hears, again and again, that the read waits, and stops it there,
// before the writer goes on (here, never).
TEST(Library, AWaitOnAPipesWriterTellsTheCallback)
{
    const Example example;
    TempDir dir;
    const Bytes whole = example.container();
    const Bytes first(whole.begin(), whole.begin() + headerSize + recordSize);
    const kelx_progress_fn stopAtSecondWait = [](const kelx_event* event, void* user) {
        return event->kind == KELX_EVENT_WAITING && ++*static_cast<int*>(user) == 2 ? 1 : 0;
    };
    for (const bool keeping : {false, true}) {
        SCOPED_TRACE(keeping ? "kept" : "extracted");
        const fs::path fifo = dir / (keeping ? "kept.kel" : "extracted.kel");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        Feeder feeder(fifo, first);
        int waits = 0;
        kelx_reader* reader = nullptr;
        const int code = keeping ? kelx_reader_open_progress(&reader, fifo.c_str(), stopAtSecondWait, &waits, nullptr)
                                 : kelx_extract(fifo.c_str(), (dir / "out").c_str(), stopAtSecondWait, &waits, 1, 1,
                                                nullptr);
        EXPECT_EQ(code, KELX_CANCELLED);
        EXPECT_EQ(waits, 2);
        EXPECT_EQ(reader, nullptr);
    }
}

// A scratch folder that runs out of room is what a pipe's reader names, not the pipe.
TEST(Library, AFullScratchFolderIsNamedNotThePipe)
{
    TempDir dir;
    const fs::path disk = dir / "disk";
    fs::create_directories(disk);
    if (std::system(("mount -t tmpfs -o size=64k kelx-test " + disk.string() + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const Environment scratch("TMPDIR", disk.string());
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    std::optional<Feeder> feeder;
    feeder.emplace(ends[1], ContainerBuilder(2).file("big", randomBytes(1 << 20, 7)).end().bytes());
    kelx_reader* reader = nullptr;
    kelx_error* error = nullptr;
    EXPECT_EQ(kelx_reader_open_handle(&reader, ends[0], "<pipe>", &error), KELX_WRITE_FAILED);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(kelx_error_path(error)), disk.string());
    EXPECT_EQ(std::string(kelx_error_reason(error)), "No space left on device");
    kelx_error_free(error);
    ::close(ends[0]);
    feeder.reset();
    ::close(ends[1]);
    (void)std::system(("umount " + disk.string()).c_str());
}

// A large entry streams through a small buffer: the reader keeps no copy of it.
TEST(Library, ALargeEntryStreamsInBoundedMemory)
{
    TempDir dir;
    fs::create_directories(dir / "save");
    constexpr std::uint64_t size = std::uint64_t{256} << 20;
    writeSparseMarked(dir / "save/big", size);
    createContainer((dir / "save").string(), (dir / "save.kel").string());
    ArchiveReader reader;
    reader.open((dir / "save.kel").string());
    EntryStream stream = reader.openEntry(reader.find("big")->index);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    std::vector<std::uint8_t> part(64 << 10);
    std::uint64_t total = 0;
    std::uint8_t last = 0;
    for (std::size_t count = 1; count > 0; total += count) {
        count = stream.read(part);
        if (count)
            last = part[count - 1];
    }
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(total, size);
    std::ifstream big(dir / "save/big", std::ios::binary);
    big.seekg(static_cast<std::streamoff>(size - 1));
    EXPECT_EQ(last, static_cast<std::uint8_t>(big.get()));
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 << 10);  // KiB
}

// A path or name with a zero byte in it is refused by its length, in the library's
// words for such a name, before the C interface could take it for the shorter one its
// strings end at: nothing is read, made or written under that shorter name.
TEST(Library, ZeroBytesInPathsAndNamesAreRefusedByTheirLength)
{
    const Example example;
    TempDir dir;
    writeFile(dir / "save.kel", example.container());
    example.writeTree(dir / "save");
    const auto nul = [&](std::string_view before, std::string_view after) {
        return (dir / before).string() + std::string(1, '\0') + std::string(after);
    };
    ArchiveReader reader;
    reader.open(dir / "save.kel");
    ArchiveWriter writer;
    writer.open(dir / "n.kel");
    const std::string name("sub/x.bin\0.exe", 14);
    const struct {
        const char* label;
        std::function<Outcome()> call;
    } cases[] = {
        {"reader open", [&] { return ArchiveReader().open(std::nothrow, fs::path(nul("save.kel", ".txt"))); }},
        {"extract into", [&] { return reader.extractAll(std::nothrow, nul("inside", "/../../elsewhere")); }},
        {"extractContainer",
         [&] { return extractContainer(std::nothrow, nul("save.kel", ".txt"), (dir / "out").string()); }},
        {"createContainer",
         [&] { return createContainer(std::nothrow, (dir / "save").string(), nul("made.kel", ".txt")); }},
        {"listContainer",
         [&] {
             ContainerSummary summary;
             return listContainer(std::nothrow, nul("save.kel", ".txt"), {}, summary);
         }},
        {"openHandle's name",
         [&] { return ArchiveReader().openHandle(std::nothrow, 0, std::string_view("in\0x", 4)); }},
        {"writer open", [&] { return ArchiveWriter().open(std::nothrow, nul("made.kel", ".txt")); }},
        {"addFile", [&] { return writer.addFile(std::nothrow, name, "x"); }},
        {"addFolder", [&] { return writer.addFolder(std::nothrow, std::string_view("sub/\0", 5)); }},
        {"addFileFrom's name", [&] { return writer.addFileFrom(std::nothrow, name, dir / "save.kel"); }},
        {"addFileFrom's source", [&] { return writer.addFileFrom(std::nothrow, "f", nul("save.kel", "x")); }},
        {"addFile, cut inside", [&] { return writer.addFile(std::nothrow, std::string_view("a\0b", 3), "x"); }},
        {"addTree's name", [&] { return writer.addTree(std::nothrow, name, dir / "save"); }},
        {"addTree's source", [&] { return writer.addTree(std::nothrow, "t", nul("save", "x")); }},
        {"addEntryOf", [&] { return writer.addEntryOf(std::nothrow, name, reader, 3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome refused = c.call();
        EXPECT_EQ(refused.code, badName);
        EXPECT_EQ(refused.systemMessage, "a zero byte in the name");
        EXPECT_NE(refused.path.find('\0'), std::string::npos);  // named whole, as given
    }
    EXPECT_FALSE(reader.find(name));
    EXPECT_EQ(reader.indexOf(name), std::nullopt);
    EXPECT_EQ(containerNamedBy(std::string_view("game\0x", 6)), "");
    EXPECT_EQ(argumentProblem(std::string_view("game\0x", 6)), "a zero byte in the name");
    writer.finish();
    ArchiveReader written;
    written.open(dir / "n.kel");
    EXPECT_EQ(written.entryCount(), 0u);
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"n.kel", "save", "save.kel"}));
}

// Each call comes in two forms: the plain one throws a kelx::Error carrying what the
// std::nothrow one returns (code, path, reason, system code, kind), and gives what
// the call makes; neither throws where the call succeeds.
TEST(Library, EachCallThrowsOrReturnsWhatItCameTo)
{
    const Example example;
    TempDir dir;
    writeFile(dir / "save.kel", example.container());
    fs::create_directories(dir / "folder.kel");
    ArchiveReader reader;
    reader.open(dir / "save.kel");
    EXPECT_EQ(reader.read(3), example.xbin);
    EXPECT_EQ(reader.entry(3).path, "sub/x.bin");
    EntryStream stream = reader.openEntry(3);
    std::uint8_t part[4];
    EXPECT_EQ(stream.read(part), 4u);
    reader.verify();

    const struct {
        const char* label;
        std::function<void()> throwing;
        std::function<Outcome()> returning;
        ResultCode code;
    } cases[] = {
        {"a missing container", [&] { ArchiveReader().open(dir / "none.kel"); },
         [&] { return ArchiveReader().open(std::nothrow, dir / "none.kel"); }, readFailed},
        {"a folder for a container", [&] { extractContainer(dir / "folder.kel", dir / "out"); },
         [&] { return extractContainer(std::nothrow, dir / "folder.kel", dir / "out"); }, readFailed},
        {"a folder's contents", [&] { (void)reader.read(2); },
         [&] {
             std::vector<std::uint8_t> contents;
             return reader.read(std::nothrow, 2, contents);
         },
         readFailed},
        {"an entry past the end", [&] { (void)reader.entry(9); },
         [&] {
             ArchiveEntry entry;
             return reader.entry(std::nothrow, 9, entry);
         },
         badArgument},
        {"a stream past the end", [&] { (void)reader.openEntry(9); },
         [&] {
             EntryStream none;
             return reader.openEntry(std::nothrow, 9, none);
         },
         badArgument},
        {"a writer into no folder", [&] { ArchiveWriter().open(dir / "no/such.kel"); },
         [&] { return ArchiveWriter().open(std::nothrow, dir / "no/such.kel"); }, writeFailed},
        {"a writer never opened", [&] { ArchiveWriter().finish(); },
         [&] { return ArchiveWriter().finish(std::nothrow); }, writeFailed},
        {"a stream never opened",
         [&] { (void)EntryStream().read(part); },
         [&] {
             std::size_t count = 0;
             return EntryStream().read(std::nothrow, part, count);
         },
         readFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome returned = c.returning();
        EXPECT_EQ(returned.code, c.code);
        try {
            c.throwing();
            ADD_FAILURE() << "nothing thrown";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), returned.code);
            EXPECT_EQ(error.path(), returned.path);
            EXPECT_EQ(error.reason(), returned.systemMessage);
            EXPECT_EQ(error.systemCode(), returned.systemCode);
            EXPECT_EQ(error.kind(), returned.kind);
            std::string said = messageFor(returned.code);
            if (!returned.path.empty())
                said += ": " + returned.path;
            if (!returned.systemMessage.empty())
                said += " (" + returned.systemMessage + ")";
            EXPECT_EQ(error.what(), said);
        }
    }
    EXPECT_EQ(ArchiveWriter().open(std::nothrow, dir / "no/such.kel").systemCode, ENOENT);
    // Closing twice, or a reader never opened, is no failure.
    reader.close();
    reader.close();
    EXPECT_EQ(reader.entryCount(), 0u);
    EXPECT_EQ(stream.read(part), 4u);  // the stream still holds the container
}

// Separate writers and readers on separate threads share nothing, and one reader
// serves several threads: each replaces a container of its own in one folder, reads
// it back and extracts it, while all read the one shared reader.
TEST(Library, PacksAndReadsFromEightThreadsAtOnce)
{
    constexpr std::size_t threads = 8;
    TempDir dir;
    const Example example;
    writeFile(dir / "shared.kel", example.container());
    ArchiveReader shared;
    shared.open((dir / "shared.kel").string());
    for (std::size_t i = 0; i < threads; ++i) {
        writeRandomTree(dir / ("tree" + std::to_string(i)), static_cast<std::uint32_t>(i + 1), 40, {}, NameRules::posix);
        writeFile(dir / ("c" + std::to_string(i) + ".kel"), Bytes{});  // replaced as a container would be
    }

    std::vector<std::string> failures(threads);
    std::vector<std::thread> running;
    for (std::size_t i = 0; i < threads; ++i) {
        running.emplace_back([&, i] {
            const std::string n = std::to_string(i);
            std::string& failure = failures[i];
            for (int round = 0; round < 5 && failure.empty(); ++round) {
                const std::string container = (dir / ("c" + n + ".kel")).string();
                if (!createContainer(std::nothrow, (dir / ("tree" + n)).string(), container))
                    failure = "pack";
                ArchiveReader reader;
                if (failure.empty() && (!reader.open(std::nothrow, container) || !reader.verify(std::nothrow)))
                    failure = "open";
                if (failure.empty() && !reader.extractAll(std::nothrow, (dir / ("out" + n)).string()))
                    failure = "extract";
                std::vector<std::uint8_t> contents;
                if (failure.empty() &&
                    (!shared.read(std::nothrow, shared.find("sub/x.bin")->index, contents) || contents != example.xbin))
                    failure = "shared read";
            }
        });
    }
    for (std::thread& thread : running)
        thread.join();
    for (std::size_t i = 0; i < threads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(failures[i], "");
        EXPECT_EQ(snapshot(dir / ("out" + std::to_string(i))), snapshot(dir / ("tree" + std::to_string(i))));
    }
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find("kel-x-partial"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace kelx
