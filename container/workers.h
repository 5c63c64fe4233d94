// Work done behind a walk: the walk alone reads records or listings, makes folders,
// judges names and prints; workers only run the jobs it hands them, each on files it
// names inside a folder it holds open.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "container/extract.h"
#include "container/io.h"
#include "kelx/result.h"
#include "platform/filesystem.h"

namespace kelx {

// One piece of work; `done` is set once it has run, or once it is called off.
class Job {
public:
    std::atomic<bool> done{false};
    // Set by a worker that could not do the job for want of memory or descriptors (or,
    // for a file, of room for its temporary): the walk's thread does it itself, once
    // the jobs under way are done, as one thread would. Read once `done`.
    bool handedBack = false;
    // Runs on a worker, with that worker's own transfer buffer.
    virtual void run(std::vector<std::uint8_t>& buffer) = 0;

protected:
    ~Job() = default;
};

// A fixed set of threads that run jobs. Where the toolchain has no threads (the
// 32-bit Windows build, the web page), none is started: count() is 0, as where none
// can be had, and the walk works alone.
//
// Jobs go to the threads in batches: those the walk starts one after another, of one
// group, are gathered until they make `batchJobs` jobs or `batchBytes` bytes, and a
// thread takes a batch whole and runs its jobs in order. A thread is woken once a
// batch, and so is the walk: each job is marked done as it ends, but a walk that waits
// for one is woken when its batch ends. A batch not yet full is handed over once the
// group changes or the walk waits (wait, waitIdle), so a walk never waits for a job
// that no thread can see; one that only looks (Job::done) sees it done once its batch
// is handed over and run.
//
// A shortage makes a run slower, never different: threads that cannot be started
// leave the set smaller (count() may be 0, and the walk then works alone), and a job
// that runs out of memory on a worker is handed back (see Job::handedBack), while the
// rest of its batch runs on. Nothing thrown leaves a worker.
//
// Only one thread, the walk's, starts, waits for and calls off jobs.
class Workers {
public:
    // Starts up to `threads` threads, each with its own transfer buffer.
    explicit Workers(unsigned threads);
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers();

    // Jobs a walk may have started and not yet taken back.
    static constexpr std::size_t window = 1024;
    // A batch is handed over once it holds this many jobs, or this many bytes of their
    // files: enough that a wake-up is worth its cost, few enough that the window holds
    // a batch for every thread, and a run of large files still spreads over them.
    static constexpr std::size_t batchJobs = 16;
    static constexpr std::uint64_t batchBytes = 256 << 10;

    // Hands a job on, `bytes` its file's size where known; the caller keeps it alive
    // until it is done. Jobs of one `group` (the folder files are made in) are taken in
    // order, and a free thread goes to the group with the fewest batches running: a
    // file system makes the entries of one folder one at a time.
    void start(Job& job, std::uintptr_t group = 0, std::uint64_t bytes = 0);
    // How many threads were started; 0 where none was, and then no job is to be
    // started: the caller does the work on its own thread.
    unsigned count() const;
    // Waits until `job` is done.
    void wait(const Job& job);
    // Waits until every job started is done: then no worker holds a file open.
    void waitIdle();
    // Jobs not yet begun, in batches under way too, are left undone, marked done with
    // nothing made; returns once those already begun are done too, so that nothing runs
    // on after a failure.
    void cancel();

private:
    struct Threads;
    std::unique_ptr<Threads> threads_;
};

// Memory held aside while workers start, so that the threads (their stacks, their
// buffers, what the allocator sets up for each) take only what is left beside it: the
// walk then keeps what it needs with workers behind it, however little there is. Where
// even that cannot be had, no worker is to start, and the walk works alone, as one
// thread. Address space is all it takes: the bytes are never touched.
class MemoryAside {
public:
    explicit MemoryAside(std::size_t bytes) : bytes_(::operator new(bytes, std::nothrow)) {}
    MemoryAside(const MemoryAside&) = delete;
    MemoryAside& operator=(const MemoryAside&) = delete;
    ~MemoryAside() { ::operator delete(bytes_); }

    bool held() const { return bytes_ != nullptr; }

    // How much more can be had besides, up to `most`, found by halves down to
    // `least`; 0 where not even that. Let go again at once.
    static std::size_t measure(std::size_t most, std::size_t least)
    {
        for (std::size_t size = most; size >= least && size > 0; size /= 2) {
            if (void* probe = ::operator new(size, std::nothrow)) {
                ::operator delete(probe);
                return size;
            }
        }
        return 0;
    }

private:
    // Called, not a new-expression: the compiler may not leave out an allocation it
    // is asked for by name.
    void* bytes_;
};

// Entries handed on to the workers, each with its job, taken back in the order they
// were handed on: what a walk tells, it tells in that order, and the first failure in
// it is the one the walk reports. Left, whatever ends its owner (a failure, memory
// that ran out), it calls off every job not begun and waits for those under way, so
// that nothing runs on after the owner, or past the entries it holds. `JobOf` gives an
// entry's job, or null for one that has none.
template <typename Entry, typename JobOf>
class InOrder {
public:
    InOrder() = default;
    InOrder(const InOrder&) = delete;
    InOrder& operator=(const InOrder&) = delete;
    ~InOrder() { callOff(); }

    // The workers the jobs go to, from the first one handed on.
    void use(Workers* workers) { workers_ = workers; }

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    Entry& front() { return entries_.front(); }
    Entry& back() { return entries_.back(); }
    Entry& operator[](std::size_t index) { return entries_[index]; }
    auto begin() { return entries_.begin(); }
    auto end() { return entries_.end(); }

    // A new entry at the back, to be filled in and, where it has a job, handed on.
    Entry& add() { return entries_.emplace_back(); }
    // Hands the job of `entry` on, in the batch being gathered; jobs of one `group` run
    // in order (Workers::start), `bytes` the size of the entry's file where known.
    void handOn(Entry& entry, std::uintptr_t group = 0, std::uint64_t bytes = 0)
    {
        workers_->start(*JobOf()(entry), group, bytes);
    }

    // Whether the oldest entry's job is done, or it has none; never waits, so a job in
    // the batch still being gathered is not done until the batch is handed over.
    bool frontDone()
    {
        const Job* job = JobOf()(entries_.front());
        return !job || job->done.load();
    }
    // Waits until the oldest entry's job is done: woken once its batch ends.
    Entry& awaitFront()
    {
        if (const Job* job = JobOf()(entries_.front()))
            workers_->wait(*job);
        return entries_.front();
    }
    void popFront() { entries_.pop_front(); }

    // Calls off the jobs not begun, and waits for those under way.
    void callOff()
    {
        if (workers_)
            workers_->cancel();
    }

private:
    Workers* workers_ = nullptr;
    std::deque<Entry> entries_;
};

// Reads contents at an offset of the container; safe from several threads at once.
class ContentSource {
public:
    virtual bool readAt(std::uint64_t offset, void* data, std::size_t size) const = 0;
    // How long the container is now: shorter than it was, it was cut while it was read.
    virtual std::uint64_t length() const = 0;

protected:
    ~ContentSource() = default;
};

// Where the files of an extraction go, shared by its jobs.
struct FileTarget {
    FileSystem& fs;
    const ContentSource& source;
    FileIdentity keep;  // the container being read, never written over
};

// One file to make: where, and where its contents stand in the container.
struct FileJob final : Job {
    const FileTarget* target = nullptr;
    std::string path;        // as the walk built it; the name is its last component
    std::size_t nameAt = 0;  // where the name starts in `path`
    Handle folder = noHandle;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    bool alone = false;  // run on the walk's thread, which hands nothing back
    // Set by the worker before `done`:
    Failure failure;       // its path empty where the container failed
    bool madeNew = false;  // the file was made at its name, where nothing stood

    // Creates the file and copies its contents through `buffer`. Out of descriptors,
    // or out of room for a temporary beside the file it replaces, it hands the job
    // back (see Job::handedBack) rather than fail where one thread would not.
    void run(std::vector<std::uint8_t>& buffer) override;
};

}  // namespace kelx
