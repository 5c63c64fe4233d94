#include "container/workers.h"

#include <algorithm>

namespace kelx {

FileWorkers::FileWorkers(FileSystem& fs, const ContentSource& source, FileIdentity keep, unsigned threads)
    : fs_(fs), source_(source), keep_(keep)
{
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] { run(); });
}

FileWorkers::~FileWorkers()
{
    // What no thread has taken is left undone; what one has, it finishes.
    cancel();
    {
        std::lock_guard<std::mutex> held(lock_);
        closing_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

void FileWorkers::start(FileJob& job)
{
    {
        std::lock_guard<std::mutex> held(lock_);
        queue_.push_back(&job);
    }
    work_.notify_one();
}

void FileWorkers::wait(const FileJob& job)
{
    std::unique_lock<std::mutex> held(lock_);
    finished_.wait(held, [&] { return job.done.load(); });
}

void FileWorkers::cancel()
{
    std::unique_lock<std::mutex> held(lock_);
    for (FileJob* job : queue_)
        job->done.store(true);
    queue_.clear();
    finished_.notify_all();
    finished_.wait(held, [&] { return running_ == 0; });
}

void FileWorkers::run()
{
    std::vector<std::uint8_t> buffer(CopyBuffer::capacity / 4);
    for (;;) {
        FileJob* job = nullptr;
        {
            std::unique_lock<std::mutex> held(lock_);
            work_.wait(held, [&] { return closing_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            job = queue_.front();
            queue_.pop_front();
            ++running_;
        }
        make(*job, buffer);
        {
            std::lock_guard<std::mutex> held(lock_);
            job->done.store(true);
            --running_;
        }
        finished_.notify_all();
    }
}

void FileWorkers::make(FileJob& job, std::vector<std::uint8_t>& buffer)
{
    const char* name = job.path.c_str() + job.nameAt;
    const auto failed = [&](ResultCode code, const std::string& path, std::string reason, int systemCode) {
        job.code = code;
        job.failedPath = path;
        job.reason = std::move(reason);
        job.systemCode = systemCode;
    };
    File out(fs_, fs_.createFileIn(job.folder, name, job.path.c_str(), keep_));
    if (!out.isOpen()) {
        const std::string why = fs_.lastError();
        const int code = fs_.lastErrorCode();
        if (fs_.identityIn(job.folder, name, job.path.c_str()).sameAs(keep_))
            failed(writeFailed, job.path, "it is the container being read", 0);
        else
            failed(writeFailed, job.path, why, code);
        return;
    }
    // Whole buffers, each a whole number of chunks, as the walk's own copy moves them.
    for (std::uint64_t done = 0; done < job.size;) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(job.size - done, buffer.size()));
        if (!source_.readAt(job.offset + done, buffer.data(), step)) {
            failed(readFailed, {}, fs_.lastError(), fs_.lastErrorCode());
            return;
        }
        if (!out.write(buffer.data(), step)) {
            failed(writeFailed, job.path, fs_.lastError(), fs_.lastErrorCode());
            return;
        }
        done += step;
    }
    // A full disk often shows only here, when the last buffered bytes are stored.
    if (!out.close())
        failed(writeFailed, job.path, fs_.lastError(), fs_.lastErrorCode());
}

}  // namespace kelx
