// Where the toolchain has no threads: none is started, so count() is 0 and the walks
// work alone, as where no thread can be had. A job started all the same runs as it is
// started, on the caller's thread.
#include "container/workers.h"

namespace kelx {

struct Workers::Threads {
    std::vector<std::uint8_t> buffer;  // made at the first job, should one come
};

Workers::Workers(unsigned) : threads_(std::make_unique<Threads>()) {}

Workers::~Workers() = default;

void Workers::start(Job& job, std::uintptr_t, std::uint64_t)
{
    if (threads_->buffer.empty())
        threads_->buffer.resize(CopyBuffer::capacity / 4);
    job.run(threads_->buffer);
    job.done.store(true);
}

unsigned Workers::count() const { return 0; }

void Workers::wait(const Job&) {}

void Workers::waitIdle() {}

void Workers::cancel() {}

}  // namespace kelx
