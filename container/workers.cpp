// The worker threads.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "container/workers.h"

namespace kelx {

struct FileWorkers::Threads {
    Threads(FileSystem& files, const ContentSource& contents, FileIdentity container)
        : fs(files), source(contents), keep(container)
    {
    }

    void run()
    {
        std::vector<std::uint8_t> buffer(CopyBuffer::capacity / 4);
        for (;;) {
            FileJob* job = nullptr;
            {
                std::unique_lock<std::mutex> held(lock);
                work.wait(held, [&] { return closing || !queue.empty(); });
                if (queue.empty())
                    return;
                job = queue.front();
                queue.pop_front();
                ++running;
            }
            FileWorkers::make(*job, fs, source, keep, buffer);
            {
                std::lock_guard<std::mutex> held(lock);
                job->done.store(true);
                --running;
            }
            finished.notify_all();
        }
    }

    FileSystem& fs;
    const ContentSource& source;
    FileIdentity keep;
    std::mutex lock;
    std::condition_variable work;
    std::condition_variable finished;
    std::deque<FileJob*> queue;
    std::size_t running = 0;  // jobs a thread has taken and not finished
    bool closing = false;
    std::vector<std::thread> threads;
};

FileWorkers::FileWorkers(FileSystem& fs, const ContentSource& source, FileIdentity keep, unsigned threads)
    : threads_(std::make_unique<Threads>(fs, source, keep))
{
    for (unsigned i = 0; i < threads; ++i)
        threads_->threads.emplace_back([this] { threads_->run(); });
}

FileWorkers::~FileWorkers()
{
    // What no thread has taken is left undone; what one has, it finishes.
    cancel();
    {
        std::lock_guard<std::mutex> held(threads_->lock);
        threads_->closing = true;
    }
    threads_->work.notify_all();
    for (std::thread& thread : threads_->threads)
        thread.join();
}

void FileWorkers::start(FileJob& job)
{
    {
        std::lock_guard<std::mutex> held(threads_->lock);
        threads_->queue.push_back(&job);
    }
    threads_->work.notify_one();
}

void FileWorkers::wait(const FileJob& job)
{
    std::unique_lock<std::mutex> held(threads_->lock);
    threads_->finished.wait(held, [&] { return job.done.load(); });
}

void FileWorkers::cancel()
{
    std::unique_lock<std::mutex> held(threads_->lock);
    for (FileJob* job : threads_->queue)
        job->done.store(true);
    threads_->queue.clear();
    threads_->finished.notify_all();
    threads_->finished.wait(held, [&] { return threads_->running == 0; });
}

}  // namespace kelx
