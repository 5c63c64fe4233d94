// Shared helpers for the tests: scratch folders, containers built byte by byte, and
// the built program run as a user runs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container/progress.h"
#include "platform/filesystem.h"

namespace kelx::test {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// Runs `work` in a child process whose address space is held to `limit` bytes, and
// gives the child's exit status: what `work` returns, 2 where the limit could not be
// set, or -1 where the child did not end by exiting.
int exitStatusWithin(std::uint64_t limit, const std::function<int()>& work);

// A scratch folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view relative) const { return path_ / relative; }

private:
    fs::path path_;
};

void writeFile(const fs::path& path, const Bytes& bytes);
void writeFile(const fs::path& path, std::string_view text);
Bytes readFile(const fs::path& path);
// At most the first `size` bytes of a file.
Bytes readHead(const fs::path& path, std::size_t size);
Bytes randomBytes(std::size_t size, std::uint32_t seed);
// The first `size` bytes.
Bytes prefix(const Bytes& bytes, std::size_t size);

// Bytes of a container, record by record, with whatever fields a test needs.
class ContainerBuilder {
public:
    explicit ContainerBuilder(std::uint32_t entryCount = 0, std::uint32_t iconSysOffset = 0,
                              std::uint32_t iconOffset = 0);

    ContainerBuilder& file(std::string_view name, const Bytes& contents);
    ContainerBuilder& folder(std::string_view name);
    ContainerBuilder& end();
    // A raw record: the name bytes (up to 48, zero-filled), size and flags as given.
    ContainerBuilder& record(std::string_view name, std::uint32_t size, std::uint32_t flags);
    ContainerBuilder& raw(const Bytes& bytes);

    const Bytes& bytes() const { return bytes_; }

    // A container of `depth` folders "d", each inside the one before.
    static Bytes nested(int depth);

private:
    Bytes bytes_;
};

// The contents of the worked example: icon.sys naming a.ico at byte 260, a.ico, and
// sub/x.bin.
struct Example {
    Bytes iconSys;
    Bytes icon;
    Bytes xbin;

    Example();
    // The container in the listing order icon.sys, a.ico, sub.
    Bytes container() const;
    // The same tree as a folder on disk.
    void writeTree(const fs::path& folder) const;
};

struct RunResult {
    int status = 0;   // the exit status as the shell sees it: 0 to 255
    std::string err;  // everything on standard error
    std::string out;  // everything on standard output
};

// The exit status for a result code: its low 8 bits, so -1 shows as 255.
constexpr int statusFor(int code) { return code & 0xFF; }

struct RunOptions {
    std::optional<unsigned> uid;     // run as this user (and group of the same number)
    std::optional<fs::path> program;  // a copy of the program to run instead of the built one
    std::optional<unsigned> threads;  // KELX_THREADS for the program, where set
    std::optional<fs::path> output;  // where standard output goes, instead of being kept
    std::optional<std::uint64_t> descriptors;  // the open-file limit (ulimit -n) to run under
    std::optional<std::uint64_t> processes;    // the user's process limit (ulimit -u), threads included
    std::optional<std::uint64_t> addressSpace;  // the address-space limit in bytes (ulimit -v)
    std::optional<std::uint64_t> stack;         // the stack limit in bytes (ulimit -s), threads' stacks too
    std::optional<unsigned> killAfterMicroseconds;  // SIGKILL it if still running this long after its start
};

// A program started in the background, standard input from /dev/null. Killed and
// reaped when dropped unwaited, so a failing test leaves no process behind.
class Started {
public:
    Started(const fs::path& cwd, std::vector<std::string> command, const RunOptions& options = {});
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    ~Started();

    // Waits for it to end (or kills it at its deadline) and collects its output.
    RunResult wait();

    // Sends it `signal`, as a user or the system would.
    void signal(int signal);

private:
    TempDir capture_;
    int pid_ = -1;
    bool keepOutput_ = true;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Runs `command` (a program and its arguments) in the folder `cwd`.
RunResult runCommand(const fs::path& cwd, std::vector<std::string> command, const RunOptions& options = {});

// The program under test: the native build, unless KELX_BINARY names another.
std::string programPath();

// Runs the built program with `args` in the folder `cwd`.
RunResult runKelx(const fs::path& cwd, const std::vector<std::string>& args, const RunOptions& options = {});

// Starts the built program with `args` in the folder `cwd`, without waiting for it.
Started startKelx(const fs::path& cwd, const std::vector<std::string>& args, const RunOptions& options = {});

// Every regular file and folder below `root` by relative path, a file with its
// contents, a folder as "/".
std::map<std::string, Bytes> snapshot(const fs::path& root);

// Fills the new folder `root` with a random tree of `entries` files and folders: names
// of 1 to 48 bytes drawn from `alphabet` (any byte but NUL and the separators when
// empty) that `rules` accept, empty files, sizes around 4096 and larger ones, nested
// and empty folders.
void writeRandomTree(const fs::path& root, std::uint32_t seed, int entries, std::string_view alphabet,
                     NameRules rules);

// Every name in a folder, sorted.
std::vector<std::string> namesIn(const fs::path& folder);

// Whether two files hold the same bytes, compared a block at a time.
bool sameContents(const fs::path& a, const fs::path& b);

// A sparse file of `size` bytes, zero but for a few marks spread through it (one past
// 2 GiB and one at the very end where the size allows), so that an offset kept in 32
// bits or a signed 32-bit position shows.
void writeSparseMarked(const fs::path& path, std::uint64_t size);

// Free space where scratch folders go, in bytes.
std::uintmax_t scratchSpace();

// The text every run begins with.
std::string_view banner();

// Changes the working folder for the life of the object.
class WorkingFolder {
public:
    explicit WorkingFolder(const fs::path& folder);
    ~WorkingFolder();

private:
    fs::path previous_;
};

}  // namespace kelx::test
