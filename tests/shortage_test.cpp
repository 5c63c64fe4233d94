// Runs short of threads, memory, descriptors, disk or permissions: on eight threads
// each ends as on one, with the same text and status, and never aborts. Beside round
// limits, the edges: limits swept up from the least one thread finishes with, and
// x over a tree that stands already, where every file is replaced through a
// temporary beside the old one.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "kelx/result.h"
#include "tests/support.h"

namespace kelx {
namespace {

using namespace test;

constexpr unsigned nobody = 65534;

// The work a shortage strikes.
enum class Work { extractSmall, extractLarge, pack };

// Where a row's limit lies: where it says, or found for each work.
enum class Edge {
    none,
    // Address-space limits from the least one thread finishes with, up a few steps,
    // with small stacks, so that those steps cross limits where one more thread just
    // fits: there the threads took what the walk needed.
    addressSpace,
    // The fewest descriptors one thread finishes with, and one and two more.
    descriptors,
    // A small tmpfs with the tree on it and a few pages free.
    fullDisk,
};

// What a run is short of, set on its options and its tree.
struct Shortage {
    const char* label;
    bool succeeds;  // one thread finishes the run all the same
    void (*limit)(RunOptions& options);
    // The sanitizers' runtime needs threads (the leak check's) and an address space
    // (the shadow memory) of its own, past such limits.
    bool sanitizable;
    bool overTree = false;  // x finds the tree there already: each file replaces one
    Edge edge = Edge::none;
};

void noLimit(RunOptions&) {}

const Shortage shortages[] = {
    {"no thread to be had", true, [](RunOptions& o) { o.processes = 1; }, false},
    {"a low address-space limit", true, [](RunOptions& o) { o.addressSpace = std::uint64_t{80'000} << 10; }, false},
    {"address space from where one thread just finishes", true, [](RunOptions& o) { o.stack = 256 << 10; }, false,
     false, Edge::addressSpace},
    {"20 descriptors", true, [](RunOptions& o) { o.descriptors = 20; }, true},
    {"40 descriptors, x over the tree", true, [](RunOptions& o) { o.descriptors = 40; }, true, true},
    {"the fewest descriptors one thread finishes with, x over the tree", true, noLimit, true, true,
     Edge::descriptors},
    {"a full disk, x over the tree", true, noLimit, true, true, Edge::fullDisk},
    {"an unwritable folder", false, noLimit, true},
};

class Shortages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Run as a user the limits hold for: root passes the process limit, and
        // every permission.
        fs::permissions(dir_.path(), fs::perms::all);
        program_ = dir_ / "kel-x";
        fs::copy_file(programPath(), program_);
        fs::permissions(program_, fs::perms::all);
    }

    void TearDown() override
    {
        if (mounted_)
            (void)std::system(("umount " + (dir_ / "into").string()).c_str());
    }

    RunResult run(const fs::path& cwd, const std::vector<std::string>& args, unsigned threads, RunOptions options)
    {
        options.uid = nobody;
        options.program = program_;
        options.threads = threads;
        return runKelx(cwd, args, options);
    }

    // A tree of small files, and for extractLarge one of 33 MiB among them, owned by
    // the user the runs are made as. Folders of many files besides, one after another,
    // so that a full window of files is under way, and the walk in the next folder,
    // where the limits strike.
    void writeTree(const fs::path& root, Work work)
    {
        writeRandomTree(root, 5, 200, {}, NameRules::posix);
        for (std::uint32_t folder = 0; folder < 6; ++folder) {
            const fs::path many = root / ("many" + std::to_string(folder));
            fs::create_directories(many);
            for (std::uint32_t file = 0; file < 250; ++file)
                writeFile(many / std::to_string(file), randomBytes(64, folder * 1000 + file));
        }
        if (work == Work::extractLarge)
            writeFile(root / "large", randomBytes(33 << 20, 8));
        giveAway(root);
    }

    static void giveAway(const fs::path& root)
    {
        for (const auto& entry : fs::recursive_directory_iterator(root))
            ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
        ASSERT_EQ(::lchown(root.c_str(), nobody, nobody), 0);
    }

    // An empty folder for a run, owned by the user; on a small tmpfs for a full disk.
    bool makeInto(const fs::path& into, bool onTmpfs, std::uintmax_t room = 0)
    {
        if (mounted_)
            (void)std::system(("umount " + into.string()).c_str());
        mounted_ = false;
        fs::remove_all(into);
        fs::create_directories(into);
        if (onTmpfs) {
            const std::string mount =
                "mount -t tmpfs -o size=" + std::to_string(room) + " kelx-test " + into.string() + " 2>/dev/null";
            if (std::system(mount.c_str()) != 0)
                return false;
            mounted_ = true;
        }
        EXPECT_EQ(::chown(into.c_str(), nobody, nobody), 0);
        return true;
    }

    // Fills the disk under `into` but for `pages` pages.
    static void leaveFree(const fs::path& into, std::uint64_t pages)
    {
        const fs::path filler = into / ".filler";
        fs::remove(filler);
        struct statvfs disk = {};
        ASSERT_EQ(::statvfs(into.c_str(), &disk), 0);
        const std::uint64_t page = disk.f_frsize;
        ASSERT_GT(disk.f_bavail, pages);
        writeFile(filler, Bytes(static_cast<std::size_t>((disk.f_bavail - pages) * page), 0));
        ASSERT_EQ(::statvfs(into.c_str(), &disk), 0);
        ASSERT_LE(disk.f_bavail, pages + 1);
    }

    TempDir dir_;
    fs::path program_;
    bool mounted_ = false;
};

TEST_F(Shortages, ManyThreadsEndAsOneDoes)
{
    const struct {
        const char* label;
        Work work;
    } works[] = {{"x of small files", Work::extractSmall}, {"x of a file of 33 MiB", Work::extractLarge},
                 {"a", Work::pack}};
    for (const auto& work : works) {
        SCOPED_TRACE(work.label);
        const fs::path source = dir_ / "source";
        fs::remove_all(source);
        fs::create_directories(source);
        ASSERT_EQ(::chown(source.c_str(), nobody, nobody), 0);
        writeTree(source / "save", work.work);
        ASSERT_EQ(runKelx(source, {"a", "save"}).status, 0);
        const auto tree = snapshot(source / "save");
        // For the full disk, a tree of the small files alone: with three pages free,
        // one thread replaces each of them where a large one would need its own size.
        fs::create_directories(source / "small");
        for (const auto& entry : fs::directory_iterator(source / "save")) {
            if (entry.path().filename().string().starts_with("many"))
                fs::copy(entry.path(), source / "small" / entry.path().filename(), fs::copy_options::recursive);
        }
        ASSERT_EQ(runKelx(source, {"a", "small"}).status, 0);
        const auto smallTree = snapshot(source / "small");
        const bool pack = work.work == Work::pack;
        const fs::path into = dir_ / "into";

        // One run of the work in `into` under `options`: the text and status, and
        // whether what it made is what one thread makes where that finishes.
        const auto runWork = [&](const Shortage& shortage, unsigned threads, const RunOptions& options) {
            RunResult result;
            if (pack) {
                fs::remove_all(into / "save");
                fs::remove(into / "save.kel");
                fs::copy(source / "save", into / "save", fs::copy_options::recursive);
                giveAway(into / "save");
                if (!shortage.succeeds) {
                    // A file the user may not read, past the first few.
                    const fs::path unreadable = *std::next(fs::recursive_directory_iterator(into / "save"), 40);
                    EXPECT_TRUE(fs::is_regular_file(unreadable) || fs::is_directory(unreadable));
                    fs::permissions(unreadable, fs::perms::none);
                }
                result = run(into, {"a", "save"}, threads, options);
                if (result.status == 0) {
                    EXPECT_TRUE(readFile(into / "save.kel") == readFile(source / "save.kel"));
                }
            } else {
                const bool small = shortage.edge == Edge::fullDisk;
                const std::string name = small ? "small" : "save";
                if (!fs::exists(into / (name + ".kel")))
                    fs::copy_file(source / (name + ".kel"), into / (name + ".kel"));
                if (!shortage.overTree)
                    fs::remove_all(into / name);
                else if (!fs::exists(into / name)) {
                    EXPECT_EQ(run(into, {"x", name}, 1, {}).status, 0);
                }
                if (shortage.edge == Edge::fullDisk)
                    leaveFree(into, 3);
                if (!shortage.succeeds) {
                    // A folder of the tree that stands, unwritable, before the run.
                    fs::create_directories(into / "save");
                    for (const auto& entry : fs::directory_iterator(source / "save")) {
                        if (entry.is_directory()) {
                            fs::create_directories(into / "save" / entry.path().filename());
                            break;
                        }
                    }
                    giveAway(into);
                    for (const auto& entry : fs::directory_iterator(into / "save"))
                        fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_exec);
                }
                result = run(into, {"x", name}, threads, options);
                if (result.status == 0) {
                    EXPECT_TRUE(snapshot(into / name) == (small ? smallTree : tree));
                }
            }
            EXPECT_EQ(result.err.find("terminate"), std::string::npos) << result.err;
            return result;
        };

        for (const Shortage& shortage : shortages) {
#ifdef KELX_SANITIZED
            if (!shortage.sanitizable)
                continue;
#endif
            if (pack && shortage.overTree)
                continue;
            // The large file is made on the walk's thread, which the edges find as one
            // thread does; and it needs its own size beside it on a full disk.
            if (work.work == Work::extractLarge && shortage.edge != Edge::none)
                continue;
            SCOPED_TRACE(shortage.label);
            // Room on the tmpfs for the small container and its tree, each entry in whole pages.
            std::uintmax_t room = fs::file_size(source / "small.kel") + (std::uintmax_t{1} << 20);
            for (const auto& [path, bytes] : smallTree)
                room += (bytes.size() + 2 * 4096 - 1) / 4096 * 4096;
            if (!makeInto(into, shortage.edge == Edge::fullDisk, room)) {
                ADD_FAILURE() << "cannot mount a tmpfs here";
                continue;
            }
            RunOptions options;
            shortage.limit(options);

            // The limits of the row: its own, or those found at the edge.
            std::vector<RunOptions> limits;
            if (shortage.edge == Edge::addressSpace || shortage.edge == Edge::descriptors) {
                const bool space = shortage.edge == Edge::addressSpace;
                const auto at = [&](std::uint64_t value) {
                    RunOptions limited = options;
                    (space ? limited.addressSpace : limited.descriptors) = value;
                    return limited;
                };
                // The least one thread finishes with, to a step: 64 KiB of address
                // space, or one descriptor.
                const std::uint64_t step = space ? std::uint64_t{64} << 10 : 1;
                std::uint64_t low = space ? std::uint64_t{1} << 20 : 4;     // fails
                std::uint64_t high = space ? std::uint64_t{64} << 20 : 64;  // finishes
                ASSERT_EQ(runWork(shortage, 1, at(high)).status, 0);
                while (high - low > step) {
                    const std::uint64_t middle = low + std::max(step, (high - low) / 2 / step * step);
                    (runWork(shortage, 1, at(middle)).status == 0 ? high : low) = middle;
                }
                // Steps of 128 KiB with 256 KiB stacks: each thread takes about 512 KiB,
                // so these cross several limits where one more just fits.
                const std::vector<std::uint64_t> above =
                    space ? std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 8, 10, 12}
                          : std::vector<std::uint64_t>{0, 1, 2};
                for (const std::uint64_t k : above)
                    limits.push_back(at(high + k * (space ? std::uint64_t{128} << 10 : 1)));
            } else {
                limits.push_back(options);
            }

            bool oneFinished = false;  // somewhere at the edge, else it was missed
            for (const RunOptions& limited : limits) {
                SCOPED_TRACE(limited.addressSpace ? "address space " + std::to_string(*limited.addressSpace >> 10) + " KiB"
                             : limited.descriptors ? std::to_string(*limited.descriptors) + " descriptors"
                                                   : std::string("as the row says"));
                const RunResult one = runWork(shortage, 1, limited);
                if (shortage.edge != Edge::none && one.status != 0)
                    continue;  // past the edge: one thread too ran short here
                oneFinished = oneFinished || one.status == 0;
                EXPECT_EQ(one.status == 0, shortage.succeeds) << one.err;
                const RunResult many = runWork(shortage, 8, limited);
                EXPECT_EQ(many.status, one.status) << many.err;
                EXPECT_EQ(many.err, one.err);
                if (!pack && shortage.overTree) {
                    for (const auto& entry : fs::recursive_directory_iterator(into)) {
                        EXPECT_EQ(entry.path().filename().string().find("kel-x-partial"), std::string::npos)
                            << entry.path();
                    }
                }
            }
            EXPECT_EQ(oneFinished, shortage.succeeds);
            fs::permissions(into, fs::perms::all);
            for (const auto& entry : fs::recursive_directory_iterator(into))
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
        }
    }
}

}  // namespace
}  // namespace kelx
