// Containers read through the caller's own calls, and written to the caller's: what
// kelx_reader_open_source and kelx_writer_open_sink hand the walks, as a
// ContainerInput and a ContainerSink.
#include <atomic>
#include <cstdint>
#include <string>

#include "lib/internal.h"
#include "lib/outcome.h"

namespace kelx::library {
namespace {

// Holds a flag for the life of the object, so that the caller's calls are made one at
// a time: the 32-bit Windows toolchain has no mutex.
class Held {
public:
    explicit Held(std::atomic<bool>& flag) : flag_(flag)
    {
        bool expected = false;
        while (!flag_.compare_exchange_weak(expected, true, std::memory_order_acquire))
            expected = false;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { flag_.store(false, std::memory_order_release); }

private:
    std::atomic<bool>& flag_;
};

// The caller's read, seek and size, as the walks read a container: at offsets where
// both seek and size are given, front to back otherwise. It keeps where the caller's
// source stands, so a read at the offset the last one ended at needs no seek.
class CallerInput final : public ContainerInput {
public:
    explicit CallerInput(const SourceCalls& calls) : calls_(calls) {}

    // Learns the length where the source is read at offsets; false, saying why, where
    // the caller cannot tell it.
    bool open(std::string& why)
    {
        if (!calls_.seek || !calls_.size)
            return true;
        if (calls_.size(&length_, calls_.user) != 0) {
            why = "its size callback failed";
            return false;
        }
        return true;
    }

    bool atOffsets() const override { return calls_.seek && calls_.size; }

    std::size_t readAt(std::uint64_t offset, void* data, std::size_t size) const override
    {
        const Held held(busy_);
        if (offset != position_) {
            if (calls_.seek(offset, calls_.user) != 0) {
                failure_ = "its seek callback failed, to offset " + std::to_string(offset);
                position_ = unknown;
                return 0;
            }
            position_ = offset;
        }
        auto* into = static_cast<std::uint8_t*>(data);
        std::size_t done = 0;
        while (done < size) {
            const std::size_t got = next(into + done, size - done);
            if (got == 0)
                break;
            done += got;
        }
        return done;
    }

    std::size_t readSome(void* data, std::size_t size) override
    {
        const Held held(busy_);
        return next(static_cast<std::uint8_t*>(data), size);
    }

    std::uint64_t length() const override { return length_; }

    std::string failure() const override
    {
        const Held held(busy_);
        return failure_;
    }

private:
    static constexpr std::uint64_t unknown = ~std::uint64_t{0};

    // One read of the caller's, held to what was asked; 0 at the end or where it
    // failed, which is noted.
    std::size_t next(std::uint8_t* into, std::size_t size) const
    {
        std::size_t count = 0;
        if (calls_.read(into, size, &count, calls_.user) != 0) {
            failure_ = "its read callback failed";
            position_ = unknown;
            return 0;
        }
        if (count > size) {
            failure_ = "its read callback gave " + std::to_string(count) + " bytes where " + std::to_string(size) +
                       " were asked for";
            position_ = unknown;
            return 0;
        }
        if (position_ != unknown)
            position_ += count;
        return count;
    }

    SourceCalls calls_;
    std::uint64_t length_ = 0;
    mutable std::atomic<bool> busy_{false};
    mutable std::uint64_t position_ = unknown;  // where the caller's source stands, where known
    mutable std::string failure_;
};

// The caller's write, taking the container front to back.
class CallerSink final : public ContainerSink {
public:
    CallerSink(kelx_write_fn calls, void* user) : write_(calls), user_(user) {}

    bool write(const void* data, std::size_t size) override
    {
        failed_ = write_(data, size, user_) != 0;
        return !failed_;
    }
    std::string failure() const override { return failed_ ? "its write callback failed" : ""; }

private:
    kelx_write_fn write_;
    void* user_;
    bool failed_ = false;
};

}  // namespace

Outcome Reader::openSource(const SourceCalls& calls, const std::string& name, const ProgressCallback& progress)
{
    return guarded([&] {
        state_.reset();
        auto input = std::make_shared<CallerInput>(calls);
        std::string why;
        if (!input->open(why)) {
            Outcome outcome;
            outcome.code = readFailed;
            outcome.path = name;
            outcome.systemMessage = why;
            return outcome;
        }
        return openInput(std::move(input), name, progress);
    });
}

std::unique_ptr<ContainerSink> callerSink(kelx_write_fn write, void* user)
{
    return std::make_unique<CallerSink>(write, user);
}

}  // namespace kelx::library
