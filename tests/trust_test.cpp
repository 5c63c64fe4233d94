// What another user, a closed stream or a pipe can make of a run: planted links and
// hard links, replaced containers' owners and protections, and containers that come
// from or go to pipes. Driven through the built program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "container/format.h"
#include "container/progress.h"
#include "kelx/result.h"
#include "tests/memory_fs.h"
#include "tests/support.h"

namespace kelx {
namespace {

using namespace test;

constexpr unsigned nobody = 65534;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The writing end of the FIFO `path`, once a reader has opened it (a few seconds at
// the most); -1 where none did.
int fifoWriter(const fs::path& path)
{
    int writer = -1;
    for (int tries = 0; tries < 20000 && writer < 0; ++tries) {
        writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0)
            ::usleep(500);
    }
    return writer;
}

struct stat statOf(const fs::path& path)
{
    struct stat st = {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

class Trust : public ::testing::Test {
protected:
    // A scratch folder another user can work in, with a copy of the program that
    // user can run.
    void openToEveryone()
    {
        fs::permissions(dir_.path(), fs::perms::all);
        program_ = dir_ / "kel-x";
        fs::copy_file(programPath(), program_);
        fs::permissions(program_, fs::perms::all);
    }
    RunResult runAs(unsigned uid, const fs::path& cwd, const std::vector<std::string>& args)
    {
        RunOptions options;
        options.uid = uid;
        options.program = program_;
        return runKelx(cwd, args, options);
    }

    TempDir dir_;
    fs::path program_;
};

// Sets a kernel switch for the life of the object, and puts it back.
class KernelSetting {
public:
    KernelSetting(const char* path, const char* value) : path_(path)
    {
        std::ifstream in(path_);
        std::getline(in, old_);
        std::ofstream out(path_);
        out << value;
        set_ = static_cast<bool>(out.flush());
    }
    ~KernelSetting()
    {
        if (!old_.empty()) {
            std::ofstream out(path_);
            out << old_;
        }
    }
    bool set() const { return set_; }

private:
    std::string path_;
    std::string old_;
    bool set_ = false;
};

// Another user's link at the container's name, in a sticky folder all may write:
// the kernel refuses to follow it for root, and so kel-x refuses to pack through it.
TEST_F(Trust, APlantedLinkIsTheKernelsToRefuse)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "planting another user's link and setting fs.protected_symlinks take root";
    KernelSetting protect("/proc/sys/fs/protected_symlinks", "1");
    if (!protect.set())
        GTEST_SKIP() << "cannot set fs.protected_symlinks here";
    const fs::path shared = dir_ / "shared";
    fs::create_directories(shared / "job");
    writeFile(shared / "job/f", "packed");
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(dir_ / "root-only");
    writeFile(dir_ / "root-only/target", "secret");
    fs::permissions(dir_ / "root-only/target", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(dir_ / "root-only/target", shared / "job.kel");
    ASSERT_EQ(::lchown((shared / "job.kel").c_str(), nobody, nobody), 0);

    const RunResult run = runKelx(shared, {"a", "job"});
    EXPECT_EQ(run.status, statusFor(writeFailed)) << run.err;
    EXPECT_EQ(readFile(dir_ / "root-only/target"), bytesOf("secret"));
    EXPECT_EQ(fs::read_symlink(shared / "job.kel"), dir_ / "root-only/target");
    EXPECT_EQ(namesIn(shared), (std::vector<std::string>{"job", "job.kel"}));
}

// A closed stream is taken as one sent to /dev/null: no file the program opens takes
// its number.
TEST_F(Trust, ClosedStandardStreamsChangeNothing)
{
    const Example example;
    example.writeTree(dir_ / "save");
    ASSERT_EQ(runKelx(dir_.path(), {"a", "save"}).status, 0);
    const Bytes expected = readFile(dir_ / "save.kel");
    const auto tree = snapshot(dir_ / "save");

    for (const char* closing : {"2>&-", "<&- >&- 2>&-"}) {
        SCOPED_TRACE(closing);
        fs::remove(dir_ / "save.kel");
        const std::string shell = std::string("exec \"$0\" \"$1\" save ") + closing;
        const RunResult packed = runCommand(dir_.path(), {"sh", "-c", shell, programPath(), "a"});
        EXPECT_EQ(packed.status, 0);
        EXPECT_EQ(readFile(dir_ / "save.kel"), expected);

        fs::remove_all(dir_ / "save");
        const RunResult extracted = runCommand(dir_.path(), {"sh", "-c", shell, programPath(), "x"});
        EXPECT_EQ(extracted.status, 0);
        EXPECT_EQ(snapshot(dir_ / "save"), tree);
    }
}

// How a replaced container's owner, group and protection fare, and what a name the
// kernel will not resolve does. None leaves a stray file.
TEST_F(Trust, ReplacementsKeepOwnerGroupAndProtection)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "owners and groups of other users take root to set up";
    openToEveryone();
    struct Case {
        const char* label;
        bool asNobody;
        unsigned uid, gid;   // of the container before
        unsigned mode;
        unsigned folderGid;  // the folder's group; set-group-ID when not 0
        int status;
        unsigned wantGid, wantMode;
    };
    const Case cases[] = {
        {"root keeps another user's owner and group", false, nobody, 100, 0640, 0, 0, 100, 0640},
        {"a setgid folder keeps the user's own group", true, nobody, nobody, 0640, 100, 0, nobody, 0640},
        {"a group the user is not in is not widened", true, nobody, 100, 0640, 0, 0, nobody, 0600},
        {"write protection stops the user", true, nobody, nobody, 0444, 0, statusFor(writeFailed), nobody, 0444},
        {"write protection does not stop root", false, nobody, nobody, 0444, 0, 0, nobody, 0444},
    };
    const Bytes old = ContainerBuilder(1).end().bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path work = dir_ / "work";
        fs::remove_all(work);
        fs::create_directories(work / "save");
        writeFile(work / "save/f", "new");
        ASSERT_EQ(::chown(work.c_str(), nobody, c.folderGid), 0);
        ASSERT_EQ(::chmod(work.c_str(), c.folderGid ? 02775 : 0775), 0);
        for (const char* name : {"save", "save/f"})
            ASSERT_EQ(::chown((work / name).c_str(), nobody, nobody), 0);
        writeFile(work / "save.kel", old);
        ASSERT_EQ(::chown((work / "save.kel").c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod((work / "save.kel").c_str(), c.mode), 0);

        const RunResult run = c.asNobody ? runAs(nobody, work, {"a", "save"}) : runKelx(work, {"a", "save"});
        EXPECT_EQ(run.status, c.status) << run.err;
        const struct stat st = statOf(work / "save.kel");
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.wantGid);
        EXPECT_EQ(st.st_mode & 07777, c.wantMode);
        EXPECT_EQ(readFile(work / "save.kel") == old, c.status != 0);
        EXPECT_EQ(namesIn(work), (std::vector<std::string>{"save", "save.kel"}));
    }
}

TEST_F(Trust, NamesTheKernelWillNotResolveAreLeftAsTheyAre)
{
    fs::create_directories(dir_ / "s");
    writeFile(dir_ / "s/f", "x");
    fs::create_symlink("s.kel", dir_ / "s.kel");  // a loop
    EXPECT_EQ(runKelx(dir_.path(), {"a", "s"}).status, statusFor(writeFailed));
    EXPECT_EQ(fs::read_symlink(dir_ / "s.kel"), "s.kel");

    // A dangling link is not followed to make its target.
    fs::remove(dir_ / "s.kel");
    fs::create_symlink("made.kel", dir_ / "s.kel");
    EXPECT_EQ(runKelx(dir_.path(), {"a", "s"}).status, statusFor(writeFailed));
    EXPECT_EQ(namesIn(dir_.path()), (std::vector<std::string>{"s", "s.kel"}));
}

// The folder the container goes to is held from the start: swapped for another
// mid-run, it still gets the container, and the new one gets nothing.
TEST_F(Trust, AFolderSwappedMidRunStillGetsTheContainer)
{
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "save");
    writeSparseMarked(dir_ / "save/big", std::uint64_t{512} << 20);
    Started run = startKelx(dir_.path(), {"a", "out/save"});
    ::usleep(100'000);
    fs::rename(dir_ / "out", dir_ / "moved");
    fs::create_directories(dir_ / "out");
    const RunResult result = run.wait();
    EXPECT_TRUE(namesIn(dir_ / "out").empty());
    if (result.status == 0) {
        EXPECT_EQ(fs::file_size(dir_ / "moved/save.kel"), 24 + 56 + (std::uint64_t{512} << 20) + 56);
    } else {
        EXPECT_TRUE(namesIn(dir_ / "moved").empty());
    }
}

// Where only a named temporary can serve (no /proc, not root), it is the user's alone
// from the moment it is made, and a signal that can be caught takes it away.
TEST_F(Trust, ANamedTemporaryIsPrivateFromItsCreation)
{
    if (::geteuid() != 0 || std::system("command -v unshare >/dev/null && command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs root, unshare and setpriv to hide /proc from an unprivileged run";
#ifdef KELX_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime reads its options and threads through /proc, which this test hides";
#endif
    openToEveryone();
    fs::create_directories(dir_ / "save");
    writeSparseMarked(dir_ / "save/big", std::uint64_t{256} << 20);
    for (const char* name : {"save", "save/big"})
        fs::permissions(dir_ / name, fs::perms::all);
    writeFile(dir_ / "save.kel", ContainerBuilder(1).end().bytes());
    ASSERT_EQ(::chown((dir_ / "save.kel").c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod((dir_ / "save.kel").c_str(), 0644), 0);

    // Waits for the temporary to be made, and tells its mode at that moment.
    const auto temporaryOf = [&](std::string& name, mode_t& mode) {
        const int watch = ::inotify_init1(IN_CLOEXEC);
        EXPECT_GE(::inotify_add_watch(watch, dir_.path().c_str(), IN_CREATE), 0);
        alignas(inotify_event) char events[4096];
        pollfd ready = {watch, POLLIN, 0};
        const ssize_t n = ::poll(&ready, 1, 20'000) == 1 ? ::read(watch, events, sizeof events) : -1;
        ::close(watch);
        if (n <= 0)
            return false;
        name = reinterpret_cast<const inotify_event*>(events)->name;
        struct stat st = {};
        mode = ::stat((dir_ / name).c_str(), &st) == 0 ? st.st_mode & 0777 : 0600;
        return true;
    };
    const std::vector<std::string> command = {
        "unshare", "-m", "sh", "-c",
        "mount -t tmpfs none /proc && exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" a save",
        program_.string()};
    const auto names = std::vector<std::string>{"kel-x", "save", "save.kel"};

    Started packing(dir_.path(), command);
    std::string name;
    mode_t mode = 0;
    const bool made = temporaryOf(name, mode);
    const RunResult result = packing.wait();
    if (!made || result.err.find("archive files") == std::string::npos)
        GTEST_SKIP() << "cannot hide /proc here: " << result.err;
    EXPECT_NE(name.find(".kel-x-partial-"), std::string::npos) << name;
    EXPECT_EQ(mode, 0600u);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(statOf(dir_ / "save.kel").st_mode & 0777, 0644u);
    EXPECT_EQ(namesIn(dir_.path()), names);

    // Ended by a signal that can be caught, it removes the temporary first. On a
    // loaded machine the pack may finish before the signal comes: then it is tried
    // again.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        int status = 0;
        for (int attempt = 0; attempt < 5 && status == 0; ++attempt) {
            Started interrupted(dir_.path(), command);
            ASSERT_TRUE(temporaryOf(name, mode));
            interrupted.signal(signal);
            status = interrupted.wait().status;
            EXPECT_EQ(namesIn(dir_.path()), names);
        }
        EXPECT_EQ(status, 128 + signal);
    }
}

// Every temporary below `root`, by path.
std::vector<std::string> temporariesIn(const fs::path& root)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().find("kel-x-partial") != std::string::npos)
            found.push_back(entry.path().lexically_relative(root).string());
    }
    return found;
}

// Ctrl-C, kill and a closed terminal, on one thread and on eight, at moments spread
// through an `x` over a tree of many small files, where each file is written beside
// the one it replaces: each run ends with the signal's status (or done, where it came
// too late), and no temporary is left anywhere. The moments are fractions of how long
// a whole run takes here.
TEST_F(Trust, ASignalAtAnyMomentOfAnyThreadLeavesNoTemporary)
{
    const Bytes contents = randomBytes(200, 7);
    for (int folder = 0; folder < 10; ++folder) {
        for (int file = 0; file < 100; ++file) {
            char name[32];
            std::snprintf(name, sizeof name, "t/d%02d/f%03d", folder, file);
            fs::create_directories((dir_ / name).parent_path());
            writeFile(dir_ / name, contents);
        }
    }
    ASSERT_EQ(runKelx(dir_.path(), {"a", "t"}).status, 0);
    // The runs take each signal as a user's program would: a signal ignored here
    // (as SIGINT is by a script's background job) would stay ignored in them.
    struct Defaults {
        Defaults()
        {
            for (const int signal : signals)
                previous.push_back(std::signal(signal, SIG_DFL));
        }
        ~Defaults()
        {
            for (std::size_t i = 0; i < previous.size(); ++i)
                std::signal(signals[i], previous[i]);
        }
        const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
        std::vector<void (*)(int)> previous;
    } defaults;
    for (const unsigned threads : {1u, 8u}) {
        RunOptions options;
        options.threads = threads;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(runKelx(dir_.path(), {"x", "t"}, options).status, 0);
        const auto whole = std::chrono::steady_clock::now() - start;
        for (const int signal : defaults.signals) {
            SCOPED_TRACE(testing::Message() << "signal " << signal << " on " << threads << " threads");
            int interrupted = 0;
            constexpr int moments = 6;
            // A run that ends before its signal (the machine got faster) makes the
            // moments after it come sooner.
            auto span = whole;
            for (int moment = 1; moment <= moments; ++moment) {
                Started run = startKelx(dir_.path(), {"x", "t"}, options);
                std::this_thread::sleep_for(span * moment / (moments + 1));
                run.signal(signal);
                const RunResult result = run.wait();
                EXPECT_TRUE(result.status == 128 + signal || result.status == 0) << result.status << result.err;
                interrupted += result.status == 128 + signal;
                if (result.status == 0)
                    span /= 2;
                const std::vector<std::string> left = temporariesIn(dir_ / "t");
                EXPECT_EQ(left, std::vector<std::string>{}) << "at moment " << moment;
                for (const std::string& name : left)
                    fs::remove(dir_ / "t" / name);
            }
            EXPECT_GT(interrupted, 0);
        }
    }
}

// What the file system under test refuses, so that the tests take the roads kel-x
// takes where the name cannot be swapped or renamed only to a free one (a file
// system that refuses renameat2's flags), nor hard-linked either (a FAT volume). This
// program's own renameat2 and linkat, at the end, refuse as it says.
enum class Refusing { nothing, renameFlags, hardLinks };
std::atomic<Refusing> refusing{Refusing::nothing};

// Sets what is refused for the life of the object.
class Refused {
public:
    explicit Refused(Refusing what) { refusing.store(what); }
    Refused(const Refused&) = delete;
    Refused& operator=(const Refused&) = delete;
    ~Refused() { refusing.store(Refusing::nothing); }
};

const char* nameOf(Refusing what)
{
    switch (what) {
    case Refusing::nothing:
        break;
    case Refusing::renameFlags:
        return ", renameat2's flags refused";
    case Refusing::hardLinks:
        return ", renameat2's flags and hard links refused";
    }
    return "";
}

// When another program takes its step in a pack: between the judgement of what
// stands at the name and the start of the new container, or just before the finished
// one takes the name.
enum class Moment { start, end };

// The native file system, where another program takes its step (`racer`, given the
// path) just before a finished file takes that path, the last moment at which a pack
// or an extraction can find its name taken; or, for a pack, as it starts.
class RacedFileSystem final : public LockedFileSystem {
public:
    explicit RacedFileSystem(std::function<void(const std::string&)> racer, Moment moment = Moment::end)
        : LockedFileSystem(nativeFileSystem()), racer_(std::move(racer)), moment_(moment)
    {
    }

    Handle startReplacement(const char* path, FileIdentity& replaced, Handle& state) override
    {
        if (moment_ == Moment::start)
            racer_(path);
        return noted(LockedFileSystem::startReplacement(path, replaced, state), path);
    }
    CommitStatus commitReplacement(Handle file, Handle state) override
    {
        race(file);
        return LockedFileSystem::commitReplacement(file, state);
    }
    void abandonReplacement(Handle file, Handle state) override
    {
        forget(file);
        LockedFileSystem::abandonReplacement(file, state);
    }
    Handle createFileIn(Handle folder, const char* name, const char* path, const FileIdentity& keep,
                        Handle& state) override
    {
        return noted(LockedFileSystem::createFileIn(folder, name, path, keep, state), path);
    }
    CommitStatus finishFileIn(Handle file, Handle state) override
    {
        race(file);
        return LockedFileSystem::finishFileIn(file, state);
    }
    void abandonFileIn(Handle file, Handle state) override
    {
        forget(file);
        LockedFileSystem::abandonFileIn(file, state);
    }

private:
    Handle noted(Handle file, const char* path)
    {
        const std::lock_guard<std::mutex> held(lock_);
        if (file != noHandle)
            paths_[file] = path;
        return file;
    }
    std::string forget(Handle file)
    {
        const std::lock_guard<std::mutex> held(lock_);
        const auto it = paths_.find(file);
        if (it == paths_.end())
            return {};
        std::string path = std::move(it->second);
        paths_.erase(it);
        return path;
    }
    void race(Handle file)
    {
        const std::string path = forget(file);
        if (moment_ == Moment::end)
            racer_(path);
    }

    std::function<void(const std::string&)> racer_;
    Moment moment_;
    std::mutex lock_;
    std::map<Handle, std::string> paths_;
};

// What another program may put at a name while kel-x writes the file to take it: a
// document saved there (written beside it and renamed over it, as editors save), a
// folder, or a link to a file elsewhere. Each can tell whether it still stands as it
// was put.
struct Interloper {
    const char* kind;
    std::function<void(const fs::path&)> put;
    std::function<bool(const fs::path&)> standsAsPut;
};

std::vector<Interloper> interlopers(const fs::path& elsewhere)
{
    return {
        {"a document",
         [](const fs::path& at) {
             writeFile(fs::path(at) += ".saving", "the user's own words");
             fs::rename(fs::path(at) += ".saving", at);
         },
         [](const fs::path& at) {
             return fs::is_regular_file(fs::symlink_status(at)) && readFile(at) == bytesOf("the user's own words");
         }},
        {"a folder",
         [](const fs::path& at) {
             fs::remove(at);
             fs::create_directory(at);
             writeFile(at / "inside", "kept");
         },
         [](const fs::path& at) {
             return fs::is_directory(fs::symlink_status(at)) && namesIn(at) == std::vector<std::string>{"inside"} &&
                    readFile(at / "inside") == bytesOf("kept");
         }},
        {"a link",
         [elsewhere](const fs::path& at) {
             fs::remove(at);
             fs::create_symlink(elsewhere, at);
         },
         [elsewhere](const fs::path& at) {
             return fs::is_symlink(fs::symlink_status(at)) && fs::read_symlink(at) == elsewhere &&
                    readFile(elsewhere) == bytesOf("elsewhere");
         }},
    };
}

// A pack whose name another program takes while it runs, where a container stood
// and where nothing did: what took it stays as it was put, the pack fails and says
// why, and the finished container is gone, not left beside the name. Taken as the
// pack starts, after what stood there was judged, the name is judged anew.
TEST_F(Trust, APackLeavesWhatTookItsNameMeanwhile)
{
    const WorkingFolder here(dir_.path());
    fs::create_directories("save");
    writeFile("save/f", "new");
    writeFile("elsewhere", "elsewhere");
    const std::string ending = std::string(banner()) + "archive files...\n\n[./save]\n\"./save/f\"\n"
                               "kel-x: save.kel: " + std::string(containerNameTaken) + "\n"
                               "error: couldnt write file\n";
    struct Case {
        bool containerStood;
        Refusing refused;
        Moment moment;
    };
    for (const Case& race : {Case{true, Refusing::nothing, Moment::end}, Case{false, Refusing::nothing, Moment::end},
                             Case{true, Refusing::renameFlags, Moment::end},
                             Case{false, Refusing::renameFlags, Moment::end},
                             Case{false, Refusing::hardLinks, Moment::end}, Case{true, Refusing::nothing, Moment::start},
                             Case{false, Refusing::nothing, Moment::start}}) {
        for (const Interloper& interloper : interlopers(dir_ / "elsewhere")) {
            SCOPED_TRACE(testing::Message() << interloper.kind << (race.containerStood ? " over a container" : " at a free name")
                                            << (race.moment == Moment::start ? " as the pack starts" : "")
                                            << nameOf(race.refused));
            const Refused refusal(race.refused);
            fs::remove_all("save.kel");
            if (race.containerStood)
                writeFile("save.kel", ContainerBuilder(1).end().bytes());
            RacedFileSystem raced(
                [&](const std::string& path) {
                    if (path == "save.kel")
                        interloper.put(path);
                },
                race.moment);
            const ProgramRun run = runProgram(raced, "a", "save");
            // As it starts, the name is refused as what took it is: no container, or
            // a folder.
            if (race.moment == Moment::end) {
                EXPECT_EQ(run.console, ending);
            }
            EXPECT_EQ(run.status, writeFailed) << run.console;
            EXPECT_TRUE(interloper.standsAsPut("save.kel"));
            EXPECT_EQ(namesIn("."), (std::vector<std::string>{"elsewhere", "save", "save.kel"}));
        }
        // And with no one in the way, the pack takes the name.
        fs::remove_all("save.kel");
        if (race.containerStood)
            writeFile("save.kel", ContainerBuilder(1).end().bytes());
        const Refused refusal(race.refused);
        EXPECT_EQ(runProgram(nativeFileSystem(), "a", "save").status, 0);
        EXPECT_EQ(readFile("save.kel"), ContainerBuilder(2).file("f", bytesOf("new")).end().bytes());
        EXPECT_EQ(namesIn("."), (std::vector<std::string>{"elsewhere", "save", "save.kel"}));
    }
}

// The same for a file of `x` that replaces one, on one thread and on eight: the entry
// fails after its line, and what took its name stays.
TEST_F(Trust, AnExtractedFileLeavesWhatTookItsNameMeanwhile)
{
    const WorkingFolder here(dir_.path());
    writeFile("save.kel", ContainerBuilder().file("a", bytesOf("new a")).file("b", bytesOf("new b")).file("c", bytesOf("new c")).end().bytes());
    writeFile("elsewhere", "elsewhere");
    const std::string expected = std::string(banner()) + "extract files...\n\n[./save]\n\"./save/a\"\n\"./save/b\"\n"
                                 "kel-x: ./save/b: " + std::string(fileNameTaken) + "\n"
                                 "error: couldnt write file\n";
    for (const auto& [threads, refused] :
         {std::pair{1u, Refusing::nothing}, {8u, Refusing::nothing}, {1u, Refusing::renameFlags}}) {
        for (const Interloper& interloper : interlopers(dir_ / "elsewhere")) {
            SCOPED_TRACE(testing::Message() << interloper.kind << " on " << threads << " threads" << nameOf(refused));
            const Refused refusal(refused);
            fs::remove_all("save");
            fs::create_directories("save");
            for (const char* name : {"a", "b", "c"})
                writeFile(fs::path("save") / name, "old");
            RacedFileSystem raced([&](const std::string& path) {
                if (path == "./save/b")
                    interloper.put(path);
            });
            const ProgramRun run = runProgram(raced, "x", "save", {}, threads);
            EXPECT_EQ(run.console, expected);
            EXPECT_EQ(run.status, writeFailed);
            EXPECT_TRUE(interloper.standsAsPut("save/b"));
            EXPECT_EQ(readFile("save/a"), bytesOf("new a"));
            EXPECT_EQ(temporariesIn("save"), std::vector<std::string>{});
        }
    }
}

// A name below the target that is a hard link to a file outside is replaced, never
// written into.
TEST_F(Trust, ExtractionNeverWritesThroughAHardLink)
{
    writeFile(dir_ / "outside", "precious");
    fs::create_directories(dir_ / "save");
    fs::create_hard_link(dir_ / "outside", dir_ / "save/a");
    writeFile(dir_ / "save.kel", ContainerBuilder().file("a", bytesOf("new")).end().bytes());
    const RunResult run = runKelx(dir_.path(), {"x", "save"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(dir_ / "save/a"), bytesOf("new"));
    EXPECT_EQ(readFile(dir_ / "outside"), bytesOf("precious"));
}

// An entry whose path is the container being read, through a link at the top or a
// hard link below it, fails before anything is changed for it.
TEST_F(Trust, ExtractionNeverOverwritesItsOwnContainer)
{
    const Bytes container = ContainerBuilder().file("first", bytesOf("1")).file("t.kel", bytesOf("evil")).end().bytes();
    writeFile(dir_ / "t.kel", container);
    fs::create_symlink(".", dir_ / "t");
    const RunResult run = runKelx(dir_.path(), {"x", "t"});
    EXPECT_EQ(run.err, std::string(banner()) + "extract files...\n\n[./t]\n\"./t/first\"\n\"./t/t.kel\"\n"
                                                "kel-x: ./t/t.kel: it is the container being read\n"
                                                "error: couldnt write file\n");
    EXPECT_EQ(run.status, statusFor(writeFailed));
    EXPECT_EQ(readFile(dir_ / "t.kel"), container);

    fs::remove(dir_ / "t");
    fs::create_directories(dir_ / "u");
    writeFile(dir_ / "u.kel", ContainerBuilder().file("copy", bytesOf("x")).end().bytes());
    fs::create_hard_link(dir_ / "u.kel", dir_ / "u/copy");
    const Bytes before = readFile(dir_ / "u.kel");
    EXPECT_EQ(runKelx(dir_.path(), {"x", "u"}).status, statusFor(writeFailed));
    EXPECT_EQ(readFile(dir_ / "u.kel"), before);
}

// A pipe cannot take the header at the end, so it is refused before a byte goes out,
// reader or not.
TEST_F(Trust, PackingIntoAPipeIsRefusedAtOnce)
{
    fs::create_directories(dir_ / "save");
    writeFile(dir_ / "save/f", "x");
    ASSERT_EQ(::mkfifo((dir_ / "save.kel").c_str(), 0644), 0);
    const int reader = ::open((dir_ / "save.kel").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    RunOptions bounded;
    bounded.killAfterMicroseconds = 20'000'000;
    const RunResult run = runKelx(dir_.path(), {"a", "save"}, bounded);
    EXPECT_EQ(run.err, std::string(banner()) + "archive files...\n\nkel-x: save.kel: Illegal seek\n"
                                               "error: couldnt write file\n");
    EXPECT_EQ(run.status, statusFor(writeFailed));
    char byte;
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
    EXPECT_TRUE(fs::is_fifo(dir_ / "save.kel"));
}

// Extraction and listing end at the top end record, whether or not the writer of a
// FIFO container has closed it.
TEST_F(Trust, AFifoContainerEndsAtItsEndRecordWhileItsWriterStaysOpen)
{
    std::signal(SIGPIPE, SIG_IGN);
    const Example example;
    const Bytes container = example.container();
    for (const char* command : {"x", "l"}) {
        SCOPED_TRACE(command);
        fs::remove_all(dir_ / "save");
        fs::remove(dir_ / "save.kel");
        ASSERT_EQ(::mkfifo((dir_ / "save.kel").c_str(), 0644), 0);
        RunOptions bounded;
        bounded.killAfterMicroseconds = 20'000'000;
        Started run = startKelx(dir_.path(), {command, "save"}, bounded);
        const int writer = fifoWriter(dir_ / "save.kel");
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::write(writer, container.data(), container.size()), static_cast<ssize_t>(container.size()));
        const auto start = std::chrono::steady_clock::now();
        std::thread closer([writer] {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            ::close(writer);
        });
        const RunResult result = run.wait();
        const auto took = std::chrono::steady_clock::now() - start;
        closer.join();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_LT(took, std::chrono::seconds(1));
        if (command == std::string_view("x")) {
            EXPECT_EQ(readFile(dir_ / "save/sub/x.bin"), example.xbin);
        }
    }
}

// A FIFO that brings no container is judged by its header alone: the run fails at
// once, while the writer stays open, and the rest of what it sent is left unread.
TEST_F(Trust, AFifoOfTextFailsAtOnceHavingReadOnlyItsHeader)
{
    std::signal(SIGPIPE, SIG_IGN);
    const std::string text(100, 'y');
    for (const char* command : {"x", "l"}) {
        SCOPED_TRACE(command);
        fs::remove(dir_ / "save.kel");
        ASSERT_EQ(::mkfifo((dir_ / "save.kel").c_str(), 0644), 0);
        RunOptions bounded;
        bounded.killAfterMicroseconds = 20'000'000;
        Started run = startKelx(dir_.path(), {command, "save"}, bounded);
        const int writer = fifoWriter(dir_ / "save.kel");
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        const auto start = std::chrono::steady_clock::now();
        const RunResult result = run.wait();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(result.status, statusFor(unknownFormat));
        EXPECT_TRUE(result.err.ends_with("kel-x: save.kel: does not begin with the kel magic \"kElvo\"\n"
                                         "error: unknown file format\n"))
            << result.err;
        const int reader = ::open((dir_ / "save.kel").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        char rest[200];
        EXPECT_EQ(::read(reader, rest, sizeof rest), static_cast<ssize_t>(text.size() - headerSize));
        ::close(reader);
        ::close(writer);
    }
}

}  // namespace
}  // namespace kelx

// Reached before the C library's by kel-x's calls, which this program links in.
extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) noexcept
{
    if (flags != 0 && kelx::refusing.load() != kelx::Refusing::nothing) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
}

// Only a link from one name to another is refused: an unnamed file's link through
// /proc, or by its handle, still serves, as it does on such a volume.
extern "C" int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) noexcept
{
    if (flags == 0 && *from != '\0' && kelx::refusing.load() == kelx::Refusing::hardLinks) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_linkat, fromFolder, from, toFolder, to, flags));
}
