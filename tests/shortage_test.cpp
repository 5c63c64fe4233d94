// Runs short of threads, memory, descriptors, disk or permissions: on eight threads
// each ends as on one, with the same text and status, and never aborts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "kelx/result.h"
#include "tests/support.h"

namespace kelx {
namespace {

using namespace test;

constexpr unsigned nobody = 65534;

// What a run is short of, set on its options and its tree.
struct Shortage {
    const char* label;
    bool succeeds;  // one thread finishes the run all the same
    void (*limit)(RunOptions& options);
    // The sanitizers' runtime needs threads (the leak check's) and an address space
    // (the shadow memory) of its own, past such limits.
    bool sanitizable;
};

const Shortage shortages[] = {
    {"no thread to be had", true, [](RunOptions& o) { o.processes = 1; }, false},
    {"a low address-space limit", true, [](RunOptions& o) { o.addressSpace = std::uint64_t{80'000} << 10; }, false},
    {"20 descriptors", true, [](RunOptions& o) { o.descriptors = 20; }, true},
    {"an unwritable folder", false, [](RunOptions&) {}, true},
};

// The work a shortage strikes.
enum class Work { extractSmall, extractLarge, pack };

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

    RunResult run(const fs::path& cwd, const std::vector<std::string>& args, unsigned threads, const Shortage& shortage)
    {
        RunOptions options;
        options.uid = nobody;
        options.program = program_;
        options.threads = threads;
        shortage.limit(options);
        return runKelx(cwd, args, options);
    }

    // A tree of small files, and for extractLarge one of 33 MiB among them, owned by
    // the user the runs are made as.
    void writeTree(const fs::path& root, Work work)
    {
        writeRandomTree(root, 5, 200, {}, NameRules::posix);
        if (work == Work::extractLarge)
            writeFile(root / "large", randomBytes(33 << 20, 8));
        for (const auto& entry : fs::recursive_directory_iterator(root))
            ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
        ASSERT_EQ(::lchown(root.c_str(), nobody, nobody), 0);
    }

    TempDir dir_;
    fs::path program_;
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

        for (const Shortage& shortage : shortages) {
#ifdef KELX_SANITIZED
            if (!shortage.sanitizable)
                continue;
#endif
            SCOPED_TRACE(shortage.label);
            std::string reference;
            for (const unsigned threads : {1u, 8u}) {
                SCOPED_TRACE(threads);
                const fs::path into = dir_ / "into";
                fs::remove_all(into);
                fs::create_directories(into);
                ASSERT_EQ(::chown(into.c_str(), nobody, nobody), 0);
                RunResult result;
                if (work.work == Work::pack) {
                    fs::copy(source / "save", into / "save", fs::copy_options::recursive);
                    for (const auto& entry : fs::recursive_directory_iterator(into))
                        ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
                    if (!shortage.succeeds) {
                        // A file the user may not read, past the first few.
                        const fs::path unreadable = *std::next(fs::recursive_directory_iterator(into / "save"), 40);
                        ASSERT_TRUE(fs::is_regular_file(unreadable) || fs::is_directory(unreadable));
                        fs::permissions(unreadable, fs::perms::none);
                    }
                    result = run(into, {"a", "save"}, threads, shortage);
                    if (shortage.succeeds) {
                        EXPECT_TRUE(readFile(into / "save.kel") == readFile(source / "save.kel"));
                    }
                } else {
                    fs::copy_file(source / "save.kel", into / "save.kel");
                    if (!shortage.succeeds) {
                        // A folder of the tree that stands, unwritable, before the run.
                        fs::create_directories(into / "save");
                        for (const auto& entry : fs::directory_iterator(source / "save")) {
                            if (entry.is_directory()) {
                                fs::create_directories(into / "save" / entry.path().filename());
                                break;
                            }
                        }
                        for (const auto& entry : fs::recursive_directory_iterator(into))
                            ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
                        for (const auto& entry : fs::directory_iterator(into / "save"))
                            fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_exec);
                    }
                    result = run(into, {"x", "save"}, threads, shortage);
                    if (shortage.succeeds) {
                        EXPECT_TRUE(snapshot(into / "save") == tree);
                    }
                }
                EXPECT_EQ(result.err.find("terminate"), std::string::npos) << result.err;
                EXPECT_EQ(result.status == 0, shortage.succeeds) << result.err;
                if (threads == 1)
                    reference = result.err;
                EXPECT_EQ(result.err, reference);
                fs::permissions(into, fs::perms::all);
                for (const auto& entry : fs::recursive_directory_iterator(into))
                    fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
            }
        }
    }
}

}  // namespace
}  // namespace kelx
