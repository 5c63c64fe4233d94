// The worker threads.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "container/workers.h"

namespace kelx {

struct Workers::Threads {
    void run()
    {
        std::vector<std::uint8_t> buffer(CopyBuffer::capacity / 4);
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock<std::mutex> held(lock);
                work.wait(held, [&] { return closing || !queue.empty(); });
                if (queue.empty())
                    return;
                job = queue.front();
                queue.pop_front();
                ++running;
            }
            job->run(buffer);
            {
                std::lock_guard<std::mutex> held(lock);
                job->done.store(true);
                --running;
            }
            finished.notify_all();
        }
    }

    std::mutex lock;
    std::condition_variable work;
    std::condition_variable finished;
    std::deque<Job*> queue;
    std::size_t running = 0;  // jobs a thread has taken and not finished
    bool closing = false;
    std::vector<std::thread> threads;
};

Workers::Workers(unsigned threads) : threads_(std::make_unique<Threads>())
{
    for (unsigned i = 0; i < threads; ++i)
        threads_->threads.emplace_back([this] { threads_->run(); });
}

Workers::~Workers()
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

void Workers::start(Job& job)
{
    {
        std::lock_guard<std::mutex> held(threads_->lock);
        threads_->queue.push_back(&job);
    }
    threads_->work.notify_one();
}

void Workers::wait(const Job& job)
{
    std::unique_lock<std::mutex> held(threads_->lock);
    threads_->finished.wait(held, [&] { return job.done.load(); });
}

void Workers::cancel()
{
    std::unique_lock<std::mutex> held(threads_->lock);
    for (Job* job : threads_->queue)
        job->done.store(true);
    threads_->queue.clear();
    threads_->finished.notify_all();
    threads_->finished.wait(held, [&] { return threads_->running == 0; });
}

}  // namespace kelx
