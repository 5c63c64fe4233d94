// How the library turns a walk's result into an Outcome, and its progress into the
// caller's callback.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "container/progress.h"
#include "kelx/kelx.h"
#include "platform/codepage.h"
#include "platform/console.h"

namespace kelx::library {

// How many entries a pack that cannot store them names, the first among them.
inline constexpr std::size_t namedRefusals = 100;

// Tells the caller's callback of each entry and transfer, and keeps the note of the
// failure that ended the walk, where the walk made it, with the further entries a
// pack could not store. Paths below `top` (joined with `separator`) are also told as
// the entry's path below the top, "/"-separated; where `top` is empty, the paths are
// that already.
class CallbackSink final : public ProgressSink {
public:
    CallbackSink(const ProgressCallback& callback, std::string_view top, char separator)
        : callback_(callback), top_(top), separator_(separator)
    {
    }

    void entry(bool folder, std::string_view path, std::uint64_t size) override
    {
        if (!callback_)
            return;
        std::string_view below = path;
        if (!top_.empty())
            below = path.size() > top_.size() ? path.substr(top_.size() + 1) : std::string_view();
        if (separator_ != '/') {
            below_.assign(below);
            slashSeparators(below_, separator_);
            below = below_;
        }
        ProgressEvent event;
        event.kind = folder ? ProgressEvent::Kind::folder : ProgressEvent::Kind::file;
        event.path = path;
        event.entry = below;
        event.total = size;
        callback_(event);
    }
    void renamed(std::string_view path, std::string_view storedAs, std::string_view why) override
    {
        if (!callback_)
            return;
        ProgressEvent event;
        event.kind = ProgressEvent::Kind::renamed;
        event.path = path;
        event.entry = storedAs;
        event.reason = why;
        callback_(event);
    }
    void waiting() override
    {
        if (!callback_)
            return;
        ProgressEvent event;
        event.kind = ProgressEvent::Kind::waiting;
        callback_(event);
    }
    void transfer(const TransferStatus& status) override
    {
        if (!callback_)
            return;
        ProgressEvent event;
        event.kind = ProgressEvent::Kind::transfer;
        event.done = status.done;
        event.total = status.total;
        event.containerDone = status.containerDone;
        event.containerTotal = status.containerTotal;
        callback_(event);
    }
    void failed(std::string_view path, std::string_view reason, int systemCode, FailureKind kind) override
    {
        noted_ = true;
        failedPath_.assign(path);
        reason_.assign(reason);
        systemCode_ = systemCode;
        kind_ = kind;
    }
    // Kept up to a hundred in all, the first among them, so that a tree of a million
    // long names costs no more memory than a small one; the rest are counted.
    void alsoRefused(std::string_view path, std::string_view reason) override
    {
        if (further_.size() + 1 < namedRefusals)
            further_.push_back({std::string(path), std::string(reason)});
        else
            ++unlisted_;
    }

    // Fills in what the walk noted of the failure that ended it, as the program
    // prints it; false where it noted nothing.
    bool describe(Outcome& outcome) const
    {
        if (!noted_)
            return false;
        outcome.path = failedPath_;
        outcome.systemMessage = reason_;
        outcome.systemCode = systemCode_;
        outcome.kind = kind_;
        outcome.further = further_;
        outcome.furtherUnlisted = unlisted_;
        return true;
    }

private:
    const ProgressCallback& callback_;
    std::string top_;
    char separator_;
    std::string below_;
    bool noted_ = false;
    std::string failedPath_;
    std::string reason_;
    int systemCode_ = 0;
    FailureKind kind_ = FailureKind::other;
    std::vector<RefusedEntry> further_;
    std::uint64_t unlisted_ = 0;
};

// The Outcome of a walk that told `sink` of its progress. A failure is noted once,
// where it happens, with the system's words taken before any later call can change
// them, and travels up as that note; the only failure a walk leaves unnoted is memory
// that ran out, which names the container.
inline Outcome outcomeOf(ResultCode code, const std::string& container, const CallbackSink& sink)
{
    Outcome outcome;
    outcome.code = code;
    if (code < 0 && !sink.describe(outcome))
        outcome.path = code == outOfMemory ? std::string() : container;
    return outcome;
}

// The failure of the call on `fs` that just failed, on `path`.
inline Outcome systemFailure(ResultCode code, const std::string& path, const FileSystem& fs)
{
    Outcome outcome;
    outcome.code = code;
    outcome.path = path;
    outcome.systemMessage = fs.lastError();
    outcome.systemCode = fs.lastErrorCode();
    return outcome;
}

// Runs `work`, turning memory exhaustion into its code: no exception leaves the API.
template <typename Work>
Outcome guarded(Work work)
{
    try {
        return work();
    } catch (const std::bad_alloc&) {
        Outcome outcome;
        outcome.code = outOfMemory;
        return outcome;
    }
}

}  // namespace kelx::library
