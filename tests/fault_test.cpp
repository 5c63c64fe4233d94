// Fault injection: every file-system operation of a pack and of an unpack fails in
// turn. Each time the command must end with the code for that step, never say "done"
// after a failure, and leave no file or listing open.
#include <gtest/gtest.h>

#include "app/frontend.h"
#include "container/format.h"
#include "tests/memory_fs.h"
#include "tests/support.h"

namespace kelx {
namespace {

using namespace test;

void addSmallTree(MemoryFileSystem& fs)
{
    const Example example;
    fs.addFolder("./save");
    fs.addFile("./save/icon.sys", example.iconSys);
    fs.addFile("./save/a.ico", randomBytes(5000, 4));
    fs.addFolder("./save/e");
    fs.addFolder("./save/sub");
    fs.addFile("./save/sub/empty", {});
    fs.addFile("./save/sub/x.bin", example.xbin);
}

struct Outcome {
    int status;
    std::string console;
};

Outcome run(FileSystem& fs, const char* command)
{
    StringSink console;
    StringSink listing;
    const char* argv[] = {"kel-x", command, "save"};
    const int status = runCommandLine(3, argv, fs, {console, listing});
    return {status, console.text_};
}

// What a fault at each step of packing must end in.
ResultCode expectedForPack(const FaultyFileSystem::Fault& fault)
{
    // The top icon.sys is first read only to learn the icon's name: without it the
    // container simply names no icon.
    const bool iconImage = fault.path == "./save/icon.sys" && fault.opening == 1;
    switch (fault.operation) {
    case Operation::openListing:
        return readFailed;
    case Operation::openRead:
    case Operation::read:
        return iconImage ? ok : readFailed;
    case Operation::close:
        // A file that was only read has lost nothing when its close fails.
        return fault.writable ? writeFailed : ok;
    case Operation::createFile:
    case Operation::write:
    case Operation::rewind:
    case Operation::commit:
        return writeFailed;
    case Operation::makeFolder:
    case Operation::openFolder:
        break;
    }
    ADD_FAILURE() << "packing made or entered a folder";
    return ok;
}

ResultCode expectedForUnpack(const FaultyFileSystem::Fault& fault)
{
    switch (fault.operation) {
    case Operation::openRead:
    case Operation::read:
        return readFailed;
    case Operation::makeFolder:
    case Operation::openFolder:
        return folderFailed;
    case Operation::createFile:
    case Operation::write:
        return writeFailed;
    case Operation::close:
        return fault.writable ? writeFailed : ok;
    case Operation::openListing:
    case Operation::rewind:
    case Operation::commit:
        break;
    }
    ADD_FAILURE() << "unpacking listed, rewound or committed a file";
    return ok;
}

void checkOutcome(const Outcome& outcome, ResultCode expected)
{
    EXPECT_EQ(outcome.status, expected < 0 ? expected : 0);
    EXPECT_EQ(outcome.console.ends_with("\ndone\n"), expected >= 0) << outcome.console;
}

TEST(FaultInjection, EveryStepOfPackingFailsWithItsCodeAndKeepsThePreviousContainer)
{
    const Bytes previous = {'o', 'l', 'd'};
    int steps = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        MemoryFileSystem memory;
        addSmallTree(memory);
        memory.addFile("save.kel", previous);
        const auto before = memory.nodes();
        FaultyFileSystem faulty(memory, n);
        const Outcome outcome = run(faulty, "a");
        EXPECT_EQ(memory.openCount(), 0);
        if (!faulty.fault()) {
            EXPECT_EQ(outcome.status, 0) << outcome.console;
            EXPECT_NE(memory.nodes().at("save.kel").data, previous);
            break;
        }
        SCOPED_TRACE(faulty.fault()->path);
        const ResultCode expected = expectedForPack(*faulty.fault());
        checkOutcome(outcome, expected);
        if (expected < 0) {
            // Nothing beside it either: the same names, the same bytes.
            EXPECT_EQ(memory.nodes().size(), before.size());
            EXPECT_EQ(memory.nodes().at("save.kel").data, previous);
        }
        ++steps;
    }
    EXPECT_GT(steps, 15);
}

TEST(FaultInjection, EveryStepOfUnpackingFailsWithItsCode)
{
    MemoryFileSystem source;
    addSmallTree(source);
    ASSERT_EQ(run(source, "a").status, 0);
    const auto container = source.nodes().at("save.kel").data;

    int steps = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        MemoryFileSystem memory;
        memory.addFile("save.kel", container);
        FaultyFileSystem faulty(memory, n);
        const Outcome outcome = run(faulty, "x");
        EXPECT_EQ(memory.openCount(), 0);
        if (!faulty.fault()) {
            EXPECT_EQ(outcome.status, 0) << outcome.console;
            EXPECT_EQ(memory.tree("./save").size(), source.tree("./save").size());
            break;
        }
        SCOPED_TRACE(faulty.fault()->path);
        checkOutcome(outcome, expectedForUnpack(*faulty.fault()));
        ++steps;
    }
    EXPECT_GT(steps, 10);
}

}  // namespace
}  // namespace kelx
