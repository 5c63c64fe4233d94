// How the library turns a walk's result into an Outcome, and its progress into the
// caller's callback.
#pragma once

#include <new>
#include <string>
#include <string_view>

#include "container/progress.h"
#include "kelx/kelx.h"
#include "platform/console.h"

namespace kelx::library {

// Keeps no text: tells the caller's callback of each entry and transfer, and keeps
// the path of the last entry reached, which is where a failure struck.
class CallbackSink final : public TextSink {
public:
    explicit CallbackSink(const ProgressCallback& callback) : callback_(callback) {}

    void write(std::string_view) override {}
    bool discards() const override { return true; }
    void entry(bool folder, std::string_view path) override
    {
        last_.assign(path);
        if (callback_)
            callback_({folder ? ProgressEvent::Kind::folder : ProgressEvent::Kind::file, last_, 0, 0});
    }
    void transfer(const TransferStatus& status) override
    {
        if (callback_)
            callback_({ProgressEvent::Kind::transfer, {}, status.done, status.total});
    }

    const std::string& lastEntry() const { return last_; }

private:
    const ProgressCallback& callback_;
    std::string last_;
};

// Which file a failing code is about: the container where it is what was being read
// (reading from it while extracting, any format fault) or written (packing), else
// the entry reached last.
enum class Side { readsContainer, writesContainer };

inline Outcome outcomeOf(ResultCode code, Side side, const std::string& container, const std::string& lastEntry)
{
    Outcome outcome;
    outcome.code = code;
    if (code >= 0)
        return outcome;
    const bool aboutContainer = code == unknownFormat || code == corrupted ||
                                (side == Side::readsContainer && code == readFailed) ||
                                (side == Side::writesContainer && code == writeFailed) || lastEntry.empty();
    outcome.path = aboutContainer ? container : lastEntry;
    if (code == readFailed || code == writeFailed || code == folderFailed)
        outcome.systemMessage = systemError();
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
