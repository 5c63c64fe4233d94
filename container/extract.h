// The one way a file is extracted, by the walk's thread and by the workers alike.
#pragma once

#include <string>
#include <string_view>

#include "container/io.h"
#include "container/progress.h"
#include "kelx/result.h"
#include "platform/filesystem.h"

namespace kelx {

// A failure as it is noted where it happens: the code, what it struck (a path as the
// file system takes it), why (the system's words, taken before any later call can
// change them, or the rule that was broken), and the system's number for it.
struct Failure {
    ResultCode code = ok;
    std::string path;
    std::string reason;
    int systemCode = 0;
    bool shortage = false;  // the system ran out of descriptors or memory
    bool fullDisk = false;  // the disk (or the user's quota) had no more room

    ResultCode set(ResultCode failure, std::string_view struck, std::string_view why, int system = 0)
    {
        code = failure;
        path.assign(struck);
        reason.assign(why);
        systemCode = system;
        return failure;
    }
    // The same with the words of the call on `fs` that just failed.
    ResultCode setSystem(ResultCode failure, std::string_view struck, const FileSystem& fs)
    {
        shortage = fs.lastErrorIsShortage();
        fullDisk = fs.lastErrorIsFullDisk();
        return set(failure, struck, fs.lastError(), fs.lastErrorCode());
    }
};

// Makes the file whose name ends `path` (at `nameAt`) inside `folder`, has `fill`
// write its contents (`fill(File&, Failure&)` returns ok, or a failure it noted), and
// gives it its name. Never over `keep`, the container being read. Returns ok or the
// failure noted in `failure`. `madeNew` tells whether nothing stood at the name, so
// that what was made is the run's own to remove.
template <typename Fill>
ResultCode extractFile(FileSystem& fs, Handle folder, const std::string& path, std::size_t nameAt,
                       const FileIdentity& keep, Failure& failure, bool& madeNew, Fill fill)
{
    const char* name = path.c_str() + nameAt;
    MadeFile out(fs, folder, name, path.c_str(), keep);
    if (!out.isOpen()) {
        failure.setSystem(writeFailed, path, fs);
        // The name may hold the container itself, reached through the same folder or
        // a hard link: that is the reason then.
        if (fs.identityIn(folder, name, path.c_str()).sameAs(keep))
            failure.set(writeFailed, path, "it is the container being read");
        return writeFailed;
    }
    madeNew = out.isNew();
    if (ResultCode r = fill(out.file(), failure); r < 0)
        return r;
    // A full disk often shows only here, when the last buffered bytes are stored.
    switch (out.finish()) {
    case CommitStatus::done:
        return ok;
    case CommitStatus::nameTaken:
        return failure.set(writeFailed, path, fileNameTaken);
    case CommitStatus::failed:
        break;
    }
    return failure.setSystem(writeFailed, path, fs);
}

}  // namespace kelx
