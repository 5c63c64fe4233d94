// Where the toolchain has no threads: each job runs as it is started, on the walk's
// own thread.
#include "container/workers.h"

namespace kelx {

struct FileWorkers::Threads {
    FileSystem& fs;
    const ContentSource& source;
    FileIdentity keep;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(CopyBuffer::capacity / 4);
};

FileWorkers::FileWorkers(FileSystem& fs, const ContentSource& source, FileIdentity keep, unsigned)
    : threads_(std::make_unique<Threads>(Threads{fs, source, keep}))
{
}

FileWorkers::~FileWorkers() = default;

void FileWorkers::start(FileJob& job)
{
    make(job, threads_->fs, threads_->source, threads_->keep, threads_->buffer);
    job.done.store(true);
}

void FileWorkers::wait(const FileJob&) {}

void FileWorkers::cancel() {}

}  // namespace kelx
