// What a worker does with a file job, wherever it runs.
#include <algorithm>

#include "container/workers.h"

namespace kelx {

void FileJob::run(std::vector<std::uint8_t>& buffer)
{
    FileSystem& fs = target->fs;
    const char* name = path.c_str() + nameAt;
    const auto fail = [this](ResultCode failure, std::string struck, std::string why, int system) {
        code = failure;
        failedPath = std::move(struck);
        reason = std::move(why);
        systemCode = system;
    };
    MadeFile out(fs, folder, name, path.c_str(), target->keep);
    if (!out.isOpen() && !alone && fs.lastErrorIsShortage()) {
        handedBack = true;
        return;
    }
    if (!out.isOpen()) {
        shortOfResources = fs.lastErrorIsShortage();
        const std::string why = fs.lastError();
        const int system = fs.lastErrorCode();
        if (fs.identityIn(folder, name, path.c_str()).sameAs(target->keep))
            fail(writeFailed, path, "it is the container being read", 0);
        else
            fail(writeFailed, path, why, system);
        return;
    }
    // Should this file fail but not be the run's failure, the walk removes it.
    madeNew = out.isNew();
    // Whole buffers, each a whole number of chunks, as the walk's own copy moves them.
    for (std::uint64_t moved = 0; moved < size;) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(size - moved, buffer.size()));
        if (!target->source.readAt(offset + moved, buffer.data(), step)) {
            fail(readFailed, {}, fs.lastError(), fs.lastErrorCode());
            return;
        }
        if (!out.file().write(buffer.data(), step)) {
            fail(writeFailed, path, fs.lastError(), fs.lastErrorCode());
            return;
        }
        moved += step;
    }
    // A full disk often shows only here, when the last buffered bytes are stored.
    if (!out.finish())
        fail(writeFailed, path, fs.lastError(), fs.lastErrorCode());
}

}  // namespace kelx
