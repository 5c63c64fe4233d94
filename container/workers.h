// Files written behind the extraction walk: the walk alone reads records, makes
// folders, judges names and prints; workers only create a file in a folder the walk
// holds open and copy its contents from the container at their offset.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "container/io.h"
#include "kelx/result.h"
#include "platform/filesystem.h"

namespace kelx {

// One file to make: where, and where its contents stand in the container.
struct FileJob {
    std::string path;       // as the walk built it; the name is its last component
    std::size_t nameAt = 0;  // where the name starts in `path`
    Handle folder = noHandle;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    // Set by the worker before `done`:
    ResultCode code = ok;
    std::string failedPath;  // what the failure struck
    std::string reason;
    int systemCode = 0;
    std::atomic<bool> done{false};
};

// Reads contents at an offset of the container; safe from several threads at once.
class ContentSource {
public:
    virtual bool readAt(std::uint64_t offset, void* data, std::size_t size) const = 0;

protected:
    ~ContentSource() = default;
};

// A fixed set of threads that run file jobs, at most `window` of them started or
// waiting at once. Where the toolchain has no threads (the 32-bit Windows build), a
// job runs as it is started.
class FileWorkers {
public:
    FileWorkers(FileSystem& fs, const ContentSource& source, FileIdentity keep, unsigned threads);
    FileWorkers(const FileWorkers&) = delete;
    FileWorkers& operator=(const FileWorkers&) = delete;
    ~FileWorkers();

    static constexpr std::size_t window = 256;

    // Hands a job on; the caller keeps it alive until it is done.
    void start(FileJob& job);
    // Waits until `job` is done.
    void wait(const FileJob& job);
    // Jobs not yet begun are left undone, marked done with nothing made; returns once
    // those already begun are done too, so that nothing runs on after a failure.
    void cancel();

    // Makes the file of `job` with `buffer`'s room: what a worker does with a job.
    static void make(FileJob& job, FileSystem& fs, const ContentSource& source, const FileIdentity& keep,
                     std::vector<std::uint8_t>& buffer);

private:
    struct Threads;
    std::unique_ptr<Threads> threads_;
};

}  // namespace kelx
