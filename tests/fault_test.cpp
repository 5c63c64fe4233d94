// Fault injection: every file-system operation of a pack and of an unpack fails in
// turn. Each time the command must end with the code for that step, never say "done"
// after a failure, and leave no file or listing open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "container/format.h"
#include "container/workers.h"
#include "lib/internal.h"
#include "tests/memory_fs.h"
#include "kelx/kelx.h"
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
    // Large enough to move by the kernel's copy, and put where its contents begin a
    // page of the container (at 8192), as that copy wants.
    fs.addFile("./save/sub/x.pad", randomBytes(1690, 6));
    fs.addFile("./save/sub/y.big", randomBytes(300 << 10, 5));
}

// The small tree and 30 files beside it, enough for eight threads to have work at once.
void addBusyTree(MemoryFileSystem& fs)
{
    addSmallTree(fs);
    for (int i = 0; i < 30; ++i) {
        std::string name = "./save/many";
        name += std::to_string(i);
        fs.addFile(name, randomBytes(static_cast<std::size_t>(i) * 700, 40));
    }
}

struct Outcome {
    int status;
    std::string console;
    bool said;  // what failed was noted, for the line before the closing one
};

// The command as the program runs it, front end and all, on the file system given.
Outcome run(FileSystem& fs, const char* command, unsigned threads = 1)
{
    const ProgramRun ran = runProgram(fs, command, "save", {}, threads);
    return {ran.status, ran.console, ran.saidWhat()};
}

// What a fault at each step of packing must end in.
ResultCode expectedForPack(const FaultyFileSystem::Fault& fault)
{
    // The top icon.sys is first read only to learn the icon's name: without it the
    // container simply names no icon.
    const bool iconImage = fault.path == "./save/icon.sys" && fault.opening == 1;
    // The container it replaces is read first, to know it is one: one that cannot be
    // opened is left to the replacement, one that cannot be read is not replaced.
    const bool previous = fault.path == "save.kel" && !fault.writable;
    switch (fault.operation) {
    case Operation::openListing:
        return readFailed;
    case Operation::openRead:
        return iconImage || previous ? ok : readFailed;
    case Operation::read:
        return iconImage ? ok : previous ? writeFailed : readFailed;
    case Operation::close:
        // A file that was only read has lost nothing when its close fails.
        return fault.writable ? writeFailed : ok;
    case Operation::createFile:
    case Operation::write:
    case Operation::copy:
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
    case Operation::copy:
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
    // Every failure says what it struck.
    EXPECT_EQ(outcome.said, expected < 0);
}

TEST(FaultInjection, EveryStepOfPackingFailsWithItsCodeAndKeepsThePreviousContainer)
{
    const Bytes previous = ContainerBuilder(1).end().bytes();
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

// The same with files written on eight threads: whatever step fails, and whenever the
// threads reach it, the run ends with the code of some failing step, leaves nothing
// open and nothing outside the target.
TEST(FaultInjection, EveryStepOfUnpackingOnThreadsFailsCleanly)
{
    MemoryFileSystem source;
    addBusyTree(source);
    ASSERT_EQ(run(source, "a").status, 0);
    const auto container = source.nodes().at("save.kel").data;

    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        MemoryFileSystem memory;
        memory.addFile("save.kel", container);
        FaultyFileSystem faulty(memory, n);
        LockedFileSystem locked(faulty);
        const Outcome outcome = run(locked, "x", 8);
        const ResultCode code = outcome.status;
        EXPECT_EQ(memory.openCount(), 0);
        for (const auto& [path, node] : memory.nodes())
            EXPECT_TRUE(path == "save.kel" || path == "./save" || path.starts_with("./save/")) << path;
        if (!faulty.fault()) {
            EXPECT_EQ(code, ok) << outcome.console;
            EXPECT_EQ(memory.tree("./save").size(), source.tree("./save").size());
            break;
        }
        // A fault that costs nothing (the close of a file only read) ends in success.
        if (expectedForUnpack(*faulty.fault()) >= 0) {
            EXPECT_EQ(code, ok);
            continue;
        }
        EXPECT_TRUE(code == readFailed || code == writeFailed || code == folderFailed) << code;
        EXPECT_TRUE(outcome.said) << outcome.console;
    }
}

// Packing with files read ahead on eight threads: whatever step fails, and whenever
// the threads reach it, the run either makes the container one thread makes, byte for
// byte (a read that failed ahead of the writer is met again by the writer itself), or
// fails with the code of some failing step and keeps the previous container; nothing
// is left open.
TEST(FaultInjection, EveryStepOfPackingOnThreadsFailsCleanly)
{
    const Bytes previous = ContainerBuilder(1).end().bytes();
    MemoryFileSystem source;
    addBusyTree(source);
    ASSERT_EQ(run(source, "a").status, 0);
    const Bytes reference = source.find("save.kel")->data;

    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        MemoryFileSystem memory;
        addBusyTree(memory);
        memory.addFile("save.kel", previous);
        const std::size_t entries = memory.nodes().size();
        FaultyFileSystem faulty(memory, n);
        LockedFileSystem locked(faulty);
        const Outcome outcome = run(locked, "a", 8);
        const ResultCode code = outcome.status;
        EXPECT_EQ(memory.openCount(), 0);
        EXPECT_EQ(memory.nodes().size(), entries);
        // The top icon.sys is read first, before any worker, only to learn the icon's
        // name: without it the container names no icon, as on one thread.
        const bool iconImage = faulty.fault() && faulty.fault()->path == "./save/icon.sys" && faulty.fault()->opening == 1;
        if (code == ok) {
            EXPECT_TRUE(iconImage || memory.find("save.kel")->data == reference);
        } else {
            EXPECT_TRUE(code == readFailed || code == writeFailed) << code;
            EXPECT_EQ(memory.find("save.kel")->data, previous);
            EXPECT_TRUE(outcome.said) << outcome.console;
        }
        if (!faulty.fault()) {
            EXPECT_EQ(code, ok) << outcome.console;
            break;
        }
    }
}

// Files under way hold their folders open after the walk has left them. With workers
// slower than the walk, on a chain of folders one file each (met on the way back up,
// where each folder left behind is taken back), those handles still stay within the
// window: the levels' own, and as many again that only files hold.
TEST(Workers, FilesUnderWayKeepTheFolderHandlesWithinTheWindow)
{
    class SlowFiles final : public LockedFileSystem {
    public:
        using LockedFileSystem::LockedFileSystem;
        Handle createFileIn(Handle folder, const char* name, const char* path, const FileIdentity& keep,
                            Handle& state) override
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return LockedFileSystem::createFileIn(folder, name, path, keep, state);
        }
    };
    MemoryFileSystem source;
    std::string path = "./save";
    for (int level = 0; level < 40; ++level) {
        path += "/d";
        source.addFile(path + "/f", {static_cast<std::uint8_t>(level)});
    }
    ASSERT_EQ(run(source, "a").status, 0);
    MemoryFileSystem memory;
    memory.addFile("save.kel", source.find("save.kel")->data);
    SlowFiles slow(memory);
    EXPECT_EQ(run(slow, "x", 8).status, 0);
    EXPECT_EQ(memory.tree("./save"), source.tree("./save"));
    EXPECT_LE(memory.mostFoldersOpen(), 2 * MemoryFileSystem::window + 1);
    EXPECT_EQ(memory.openCount(), 0);
}

// Jobs go to the threads in batches, and a batch is taken whole: a job waited for is
// handed over though its batch is not full, and once the jobs are called off, those
// not begun stay undone, in the batch a thread is running as in those still waiting,
// while the one under way finishes.
TEST(Workers, ABatchCalledOffLeavesWhatIsNotBegunUndone)
{
    struct Counted final : Job {
        std::atomic<int>* ran = nullptr;
        std::atomic<bool> begun{false};
        const Job* holdUntilDone = nullptr;  // runs on until this one is marked done
        void run(std::vector<std::uint8_t>&) override
        {
            begun.store(true);
            while (holdUntilDone && !holdUntilDone->done.load())
                std::this_thread::yield();
            ++*ran;
        }
    };
    {
        // The last job waited for is still being gathered into its batch.
        Workers workers(2);
        ASSERT_GT(workers.count(), 0u);
        std::atomic<int> ran{0};
        std::vector<Counted> jobs(5);
        for (Counted& job : jobs) {
            job.ran = &ran;
            workers.start(job);
        }
        workers.wait(jobs.back());
        workers.waitIdle();
        EXPECT_EQ(ran.load(), 5);
    }
    // On one thread, the second job runs until the jobs are called off: the calling
    // off marks the last one, in a batch not begun, done. Nothing after the second runs.
    Workers workers(1);
    ASSERT_EQ(workers.count(), 1u);
    std::atomic<int> ran{0};
    std::vector<Counted> jobs(4 * Workers::batchJobs);
    jobs[1].holdUntilDone = &jobs.back();
    for (Counted& job : jobs) {
        job.ran = &ran;
        workers.start(job);
    }
    while (!jobs[1].begun.load())
        std::this_thread::yield();
    workers.cancel();
    EXPECT_EQ(ran.load(), 2);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_TRUE(jobs[i].done.load()) << i;
        EXPECT_EQ(jobs[i].begun.load(), i < 2) << i;
    }
    // The batches called off count as ended: the threads have run dry, so the next
    // job goes over alone at once, and a walk that only looks sees it done.
    Counted after;
    after.ran = &ran;
    workers.start(after);
    for (int i = 0; i < 10000 && !after.done.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(after.done.load());
    workers.waitIdle();
}

// A container that shrinks while it is read is cut short, on one thread and on eight,
// whichever thread meets the cut: never a failed read with a leftover reason.
TEST(Workers, AContainerThatShrinksWhileReadIsCutShort)
{
    // Cuts the container to its header once the fifth file is made.
    class Shrinking final : public LockedFileSystem {
    public:
        using LockedFileSystem::LockedFileSystem;
        Handle openRead(const char* path, OpenMode mode) override
        {
            const Handle file = LockedFileSystem::openRead(path, mode);
            if (std::string_view(path) == "save.kel")
                container_ = file;
            return file;
        }
        Handle createFileIn(Handle folder, const char* name, const char* path, const FileIdentity& keep,
                            Handle& state) override
        {
            if (++made_ == 5)
                truncate(container_, headerSize);
            return LockedFileSystem::createFileIn(folder, name, path, keep, state);
        }

    private:
        Handle container_ = noHandle;
        std::atomic<int> made_{0};
    };
    MemoryFileSystem source;
    for (int i = 0; i < 40; ++i)
        source.addFile("./save/f" + std::to_string(100 + i), randomBytes(8000, static_cast<std::uint32_t>(i)));
    ASSERT_EQ(run(source, "a").status, 0);
    // A transfer buffer smaller than the container, so that the walk reads it as it goes.
    static std::uint8_t buffer[16 * 4096];
    for (const unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        MemoryFileSystem memory;
        memory.addFile("save.kel", source.find("save.kel")->data);
        Shrinking shrinking(memory);
        const ProgramRun ran = runProgram(shrinking, "x", "save", buffer, threads);
        EXPECT_TRUE(ran.status == readFailed || ran.status == corrupted) << ran.status;
        EXPECT_NE(ran.console.find("kel-x: save.kel: cut short at offset "), std::string::npos) << ran.console;
        EXPECT_EQ(memory.openCount(), 0);
    }
}

// A file written to while it is packed fails the pack as a file that shrinks does,
// however it is read (whole by a worker ahead of the writer, through the buffer, by
// the kernel's copy) and whoever packs it (the program on one thread or eight, the
// library's writer), and the container that stood there is kept byte for byte.
TEST(Workers, AFileWrittenToWhileItIsPackedFails)
{
    // Writes into ./save/log.bin after each read of it, as a program that appends to
    // a log, or rewrites it in place, while it is packed.
    class Changing final : public LockedFileSystem {
    public:
        Changing(MemoryFileSystem& memory, bool append) : LockedFileSystem(memory), memory_(memory), append_(append) {}
        Handle openListed(Handle listing, const char* name, const char* path) override
        {
            return watched(path, LockedFileSystem::openListed(listing, name, path));
        }
        Handle openRead(const char* path, OpenMode mode) override
        {
            return watched(path, LockedFileSystem::openRead(path, mode));
        }
        std::size_t read(Handle file, void* data, std::size_t size) override
        {
            return changed(file, LockedFileSystem::read(file, data, size));
        }
        CopyOutcome copyRange(Handle from, std::uint64_t fromOffset, Handle to, std::size_t size) override
        {
            const CopyOutcome copied = LockedFileSystem::copyRange(from, fromOffset, to, size);
            changed(from, copied.moved);
            return copied;
        }

    private:
        Handle watched(std::string_view path, Handle file)
        {
            if (path == "./save/log.bin")
                log_ = file;
            return file;
        }
        std::size_t changed(Handle file, std::size_t moved)
        {
            if (file == log_ && moved > 0) {
                locked([&] {
                    const std::size_t at = append_ ? memory_.find("./save/log.bin")->data.size() : 0;
                    memory_.writeAt("./save/log.bin", at, Bytes{'+'});
                });
            }
            return moved;
        }

        MemoryFileSystem& memory_;
        const bool append_;
        std::atomic<Handle> log_{noHandle};
    };

    const Bytes previous = ContainerBuilder(1).end().bytes();
    const struct {
        const char* how;
        std::size_t size;
    } sizes[] = {{"small: read ahead on threads, through the buffer alone", 5000},
                 {"large: by the kernel's copy", 300 << 10}};
    for (const auto& size : sizes) {
        for (const bool append : {true, false}) {
            for (const unsigned threads : {1u, 8u, 0u}) {  // 0: the library's writer
                SCOPED_TRACE(std::string(size.how) + (append ? ", appended" : ", rewritten in place") + ", " +
                             std::to_string(threads) + " threads");
                MemoryFileSystem memory;
                addSmallTree(memory);
                memory.addFile("./save/log.bin", randomBytes(size.size, 9));
                memory.addFile("save.kel", previous);
                Changing changing(memory, append);
                const std::string opened = std::to_string(size.size) + " bytes when opened";
                const std::string why = append ? "changed while it was read (" + opened + ", "
                                               : "changed while it was read (" + opened + " and now, but written to)";
                if (threads > 0) {
                    const ProgramRun ran = runProgram(changing, "a", "save", {}, threads);
                    EXPECT_EQ(ran.status, readFailed);
                    EXPECT_NE(ran.console.find("\"./save/log.bin\"\nkel-x: ./save/log.bin: " + why), std::string::npos)
                        << ran.console;
                    EXPECT_TRUE(ran.console.ends_with("\nerror: couldnt read file\n")) << ran.console;
                } else {
                    library::Writer writer;
                    ASSERT_TRUE(writer.open(changing, "save.kel"));
                    ASSERT_TRUE(writer.addTree("", "./save"));
                    const kelx::Outcome finished = writer.finish({});
                    EXPECT_EQ(finished.code, readFailed);
                    EXPECT_EQ(finished.path, "./save/log.bin");
                    EXPECT_TRUE(finished.systemMessage.starts_with(why)) << finished.systemMessage;
                }
                EXPECT_EQ(memory.find("save.kel")->data, previous);
                EXPECT_EQ(memory.openCount(), 0);
            }
        }
    }
}

}  // namespace
}  // namespace kelx
