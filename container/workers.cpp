// The worker threads.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "container/workers.h"

namespace kelx {

struct Workers::Threads {
    // Jobs a thread takes at once, and the call to cancel() they came after.
    struct Batch {
        std::vector<Job*> jobs;
        unsigned round = 0;
    };

    // The batches of one group that came one after another, and how many of them run.
    struct Run {
        std::uintptr_t group = 0;
        std::deque<Batch> waiting;
        std::size_t running = 0;
    };

    // The oldest batch of the run with the fewest batches running: workers spread over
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
            const Batch batch = std::move(chosen->waiting.front());
            chosen->waiting.pop_front();
            ++chosen->running;
            ++running;
            held.unlock();
            for (Job* job : batch.jobs) {
                // Called off meanwhile: what is not begun is left undone.
                if (calledOff.load() == batch.round) {
                    try {
                        job->run(buffer);
                    } catch (...) {
                        // Memory ran out here; the walk's thread may still have enough.
                        job->handedBack = true;
                    }
                }
                job->done.store(true);
            }
            held.lock();
            --unfinished;
            --running;
            --chosen->running;
            // A run is dropped once nothing of it waits or runs; runs only grow at
            // the back, so the one chosen is still in place.
            while (!runs.empty() && runs.front().waiting.empty() && runs.front().running == 0)
                runs.pop_front();
            finished.notify_all();
        }
    }

    // Hands the batch being gathered over to the threads. On the walk's thread.
    void handOver()
    {
        if (gathered.jobs.empty())
            return;
        gathered.round = calledOff.load();
        {
            std::lock_guard<std::mutex> held(lock);
            if (runs.empty() || runs.back().group != gatheredGroup)
                runs.emplace_back().group = gatheredGroup;
            runs.back().waiting.push_back(std::move(gathered));
            ++unfinished;
        }
        gathered.jobs.clear();
        gatheredBytes = 0;
        work.notify_one();
    }

    std::mutex lock;
    std::condition_variable work;
    std::condition_variable finished;
    std::list<Run> runs;      // in the order they began
    std::size_t running = 0;  // batches a thread has taken and not finished
    bool closing = false;
    // Counts the calls to cancel(): a thread that sees it move leaves the rest of its
    // batch undone.
    std::atomic<unsigned> calledOff{0};
    // Batches handed over and not yet run to their end; read by the walk unlocked.
    std::atomic<std::size_t> unfinished{0};
    // The batch the walk is gathering, which no thread sees yet, and how many jobs it
    // is to hold.
    Batch gathered;
    std::size_t gatheredLimit = 1;
    std::uintptr_t gatheredGroup = 0;
    std::uint64_t gatheredBytes = 0;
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

void Workers::start(Job& job, std::uintptr_t group, std::uint64_t bytes)
{
    Threads& t = *threads_;
    if (!t.gathered.jobs.empty() && t.gatheredGroup != group)
        t.handOver();
    if (t.gathered.jobs.empty()) {
        // Where the threads have run dry, as when a walk starts a folder, the first
        // batches are small and grow: the walk that waits for the first job, in order,
        // has it after one job's time, not a batch's.
        t.gatheredLimit = t.unfinished.load() == 0 ? 1 : std::min(batchJobs, 2 * t.gatheredLimit);
    }
    t.gatheredGroup = group;
    t.gathered.jobs.push_back(&job);
    t.gatheredBytes += bytes;
    if (t.gathered.jobs.size() >= t.gatheredLimit || t.gatheredBytes >= batchBytes)
        t.handOver();
}

void Workers::wait(const Job& job)
{
    if (job.done.load())
        return;
    threads_->handOver();
    std::unique_lock<std::mutex> held(threads_->lock);
    threads_->finished.wait(held, [&] { return job.done.load(); });
}

void Workers::waitIdle()
{
    threads_->handOver();
    std::unique_lock<std::mutex> held(threads_->lock);
    threads_->finished.wait(held, [&] { return threads_->running == 0 && threads_->next() == nullptr; });
}

void Workers::cancel()
{
    Threads& t = *threads_;
    // First, so that a thread that finishes a job from now on begins no other.
    ++t.calledOff;
    for (Job* job : t.gathered.jobs)
        job->done.store(true);
    t.gathered.jobs.clear();
    t.gatheredBytes = 0;
    std::unique_lock<std::mutex> held(t.lock);
    for (Threads::Run& run : t.runs) {
        for (const Threads::Batch& batch : run.waiting) {
            for (Job* job : batch.jobs)
                job->done.store(true);
        }
        // Ended here, never to be run: the threads run dry once those begun end, and
        // the batches after start small again.
        t.unfinished -= run.waiting.size();
        run.waiting.clear();
    }
    t.finished.notify_all();
    t.finished.wait(held, [&] { return t.running == 0; });
    t.runs.clear();
}

}  // namespace kelx
