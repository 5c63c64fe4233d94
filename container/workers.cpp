// The worker threads.
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "container/workers.h"

namespace kelx {

struct Workers::Threads {
    // The jobs of one group that came one after another, and how many of them run.
    struct Run {
        std::uintptr_t group = 0;
        std::deque<Job*> waiting;
        std::size_t running = 0;
    };

    // The oldest job of the run with the fewest jobs running: workers spread over
    // groups (folders, whose entries the file system makes one at a time) rather
    // than queue behind each other in one.
    Run* next()
    {
        Run* chosen = nullptr;
        for (Run& candidate : runs) {
            if (!candidate.waiting.empty() && (!chosen || candidate.running < chosen->running))
                chosen = &candidate;
        }
        return chosen;
    }

    // A thread's life: its transfer buffer is made on the thread itself, so that what
    // the allocator sets up for a new thread is had while the walk's memory is held
    // aside (MemoryAside), then it runs jobs. One that cannot have its buffer ends.
    void live()
    {
        std::vector<std::uint8_t> buffer;
        try {
            buffer.resize(CopyBuffer::capacity / 4);
        } catch (...) {
        }
        {
            std::lock_guard<std::mutex> held(lock);
            ++settled;
            if (buffer.empty())
                ++lacking;
        }
        finished.notify_all();
        if (!buffer.empty())
            run(buffer);
    }

    void run(std::vector<std::uint8_t>& buffer)
    {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            Run* chosen = nullptr;
            work.wait(held, [&] { return closing || (chosen = next()) != nullptr; });
            if (!chosen)
                return;
            Job* job = chosen->waiting.front();
            chosen->waiting.pop_front();
            ++chosen->running;
            ++running;
            held.unlock();
            try {
                job->run(buffer);
            } catch (...) {
                // Memory ran out here; the walk's thread may still have enough.
                job->handedBack = true;
            }
            held.lock();
            job->done.store(true);
            --running;
            --chosen->running;
            // A run is dropped once nothing of it waits or runs; runs only grow at
            // the back, so the one chosen is still in place.
            while (!runs.empty() && runs.front().waiting.empty() && runs.front().running == 0)
                runs.pop_front();
            finished.notify_all();
        }
    }

    std::mutex lock;
    std::condition_variable work;
    std::condition_variable finished;
    std::list<Run> runs;      // in the order they began
    std::size_t running = 0;  // jobs a thread has taken and not finished
    bool closing = false;
    std::size_t settled = 0;  // threads that have made their buffer, or failed to
    std::size_t lacking = 0;  // of them, those that failed, and ended
    std::vector<std::thread> threads;
};

Workers::Workers(unsigned threads) : threads_(std::make_unique<Threads>())
{
    // Whatever cannot be had (memory for a buffer, a thread from the system: a user
    // at the process limit, an address space too small for another stack) leaves the
    // set as large as it got.
    try {
        threads_->threads.reserve(threads);
        for (unsigned i = 0; i < threads; ++i)
            threads_->threads.emplace_back([this] { threads_->live(); });
    } catch (...) {
    }
    // Returns once every thread has what it needs: memory the caller holds aside
    // meanwhile is then left to the caller.
    std::unique_lock<std::mutex> held(threads_->lock);
    threads_->finished.wait(held, [&] { return threads_->settled == threads_->threads.size(); });
}

unsigned Workers::count() const { return static_cast<unsigned>(threads_->threads.size() - threads_->lacking); }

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

void Workers::start(Job& job, std::uintptr_t group)
{
    {
        std::lock_guard<std::mutex> held(threads_->lock);
        auto& runs = threads_->runs;
        if (runs.empty() || runs.back().group != group)
            runs.emplace_back().group = group;
        runs.back().waiting.push_back(&job);
    }
    threads_->work.notify_one();
}

void Workers::wait(const Job& job)
{
    std::unique_lock<std::mutex> held(threads_->lock);
    threads_->finished.wait(held, [&] { return job.done.load(); });
}

void Workers::waitIdle()
{
    std::unique_lock<std::mutex> held(threads_->lock);
    threads_->finished.wait(held, [&] { return threads_->running == 0 && threads_->next() == nullptr; });
}

void Workers::cancel()
{
    std::unique_lock<std::mutex> held(threads_->lock);
    for (Threads::Run& run : threads_->runs) {
        for (Job* job : run.waiting)
            job->done.store(true);
        run.waiting.clear();
    }
    threads_->finished.notify_all();
    threads_->finished.wait(held, [&] { return threads_->running == 0; });
    threads_->runs.clear();
}

}  // namespace kelx
