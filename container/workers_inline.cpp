// Where the toolchain has no threads: each job runs as it is started, on the walk's
// own thread.
#include "container/workers.h"

namespace kelx {

struct Workers::Threads {
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(CopyBuffer::capacity / 4);
};

Workers::Workers(unsigned) : threads_(std::make_unique<Threads>()) {}

Workers::~Workers() = default;

void Workers::start(Job& job, std::uintptr_t)
{
    job.run(threads_->buffer);
    job.done.store(true);
}

unsigned Workers::count() const { return 1; }

void Workers::wait(const Job&) {}

void Workers::waitIdle() {}

void Workers::cancel() {}

}  // namespace kelx
