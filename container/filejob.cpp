// What a worker does with a file job, wherever it runs.
#include <algorithm>

#include "container/workers.h"

namespace kelx {

void FileWorkers::make(FileJob& job, FileSystem& fs, const ContentSource& source, const FileIdentity& keep,
                       std::vector<std::uint8_t>& buffer)
{
    const char* name = job.path.c_str() + job.nameAt;
    const auto failed = [&](ResultCode code, const std::string& path, std::string reason, int systemCode) {
        job.code = code;
        job.failedPath = path;
        job.reason = std::move(reason);
        job.systemCode = systemCode;
    };
    File out(fs, fs.createFileIn(job.folder, name, job.path.c_str(), keep));
    if (!out.isOpen()) {
        const std::string why = fs.lastError();
        const int code = fs.lastErrorCode();
        if (fs.identityIn(job.folder, name, job.path.c_str()).sameAs(keep))
            failed(writeFailed, job.path, "it is the container being read", 0);
        else
            failed(writeFailed, job.path, why, code);
        return;
    }
    // Whole buffers, each a whole number of chunks, as the walk's own copy moves them.
    for (std::uint64_t done = 0; done < job.size;) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(job.size - done, buffer.size()));
        if (!source.readAt(job.offset + done, buffer.data(), step)) {
            failed(readFailed, {}, fs.lastError(), fs.lastErrorCode());
            return;
        }
        if (!out.write(buffer.data(), step)) {
            failed(writeFailed, job.path, fs.lastError(), fs.lastErrorCode());
            return;
        }
        done += step;
    }
    // A full disk often shows only here, when the last buffered bytes are stored.
    if (!out.close())
        failed(writeFailed, job.path, fs.lastError(), fs.lastErrorCode());
}

}  // namespace kelx
