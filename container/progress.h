// The walks' only output: each folder before it is entered and each file before it is
// opened, so a failure's closing line follows the line of the entry it struck.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "container/io.h"
#include "platform/filesystem.h"

namespace kelx {

// Why a command cannot use a folder that holds the container's name.
inline constexpr std::string_view folderNotContainer = "a folder, not a container";

// Why a pack leaves alone the file that holds the container's name.
inline constexpr std::string_view notContainerKept = "not a kel container, so it is left as it is";

// Why a pack, or an extracted file, did not take its name: what stood there at the
// start (the file to replace, or nothing) is not what stands there now.
inline constexpr std::string_view containerNameTaken =
    "something else took this name while the pack ran, so it is left as it is";
inline constexpr std::string_view fileNameTaken =
    "something else took this name while the file was written, so it is left as it is";

// How far the copy of one file's contents has come, and, where the size of the
// container the command reads or writes is known, how far through it the run is
// (containerTotal 0 otherwise).
struct TransferStatus {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t containerDone = 0;
    std::uint64_t containerTotal = 0;
};

// Where a walk's progress goes: the library hands it on to its caller's callback.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    // Told once per transfer buffer while a file's contents move, after that file's
    // entry, and at least once for each file, empty ones too, once its last byte has
    // moved; a console may show it, and must erase it before the next line.
    virtual void transfer(const TransferStatus&) {}
    // Told about every tenth of a second while the container, read from a pipe, waits
    // for its writer: a caller may stop the work there as at any other event.
    virtual void waiting() {}
    // Told of each folder and file by its path as the file system takes it, before
    // the work on it; a file with the size its contents have (0 where it fails before
    // that is known).
    virtual void entry(bool /*folder*/, std::string_view /*path*/, std::uint64_t /*size*/) {}
    // Told before an entry's own line where it is stored under `storedAs`, as `why`
    // says, not under the name it has at `path`.
    virtual void renamed(std::string_view /*path*/, std::string_view /*storedAs*/, std::string_view /*why*/) {}
    // Told once, of the first failure: what it struck (a path as the file system
    // takes it) and why (the system's words, or the rule that was broken), with the
    // system's number for it where there is one, and what it was where a caller may
    // act on that.
    virtual void failed(std::string_view /*path*/, std::string_view /*reason*/, int /*systemCode*/,
                        FailureKind /*kind*/)
    {
    }
    // Told of each further entry a pack cannot store, after the first, which was told
    // as the failure: what it is and why, in the order the walk meets them.
    virtual void alsoRefused(std::string_view /*path*/, std::string_view /*reason*/) {}
};

class Progress final : public CopyObserver {
public:
    explicit Progress(ProgressSink& sink) : sink_(sink) {}

    // The size of the container being read or written, 0 where it is not known (a
    // FIFO read, a folder packed as it is walked).
    void setContainerSize(std::uint64_t size) { containerTotal_ = size; }

    void copied(std::uint64_t done, std::uint64_t total, std::uint64_t containerAt) override
    {
        whole_ = done == total;
        sink_.transfer({done, total, containerTotal_ ? containerAt : 0, containerTotal_});
    }
    void waiting() override { sink_.waiting(); }
    // The contents of the file told last, `total` bytes, have all moved, and the
    // container stands at `containerAt`: told, unless the last transfer said so. So
    // each file's bytes are told once at least, whether they moved in one buffer, from
    // memory, on a worker or not at all.
    void moved(std::uint64_t total, std::uint64_t containerAt)
    {
        if (!whole_)
            copied(total, total, containerAt);
    }

    // Notes that `code` struck `path` for `reason`, unless an earlier failure was
    // noted (the innermost step fails first); returns `code`, so a step can end with
    // it.
    ResultCode fail(ResultCode code, std::string_view path, std::string_view reason, int systemCode = 0)
    {
        return note(code, path, reason, systemCode, FailureKind::other);
    }
    // The same where a folder holds the name of the container at `path`.
    ResultCode failNotContainer(ResultCode code, std::string_view path)
    {
        return note(code, path, folderNotContainer, 0, FailureKind::folderNotContainer);
    }
    // Notes an entry a pack cannot store: the first as the failure, as fail() notes
    // it, and each one after it as a further refusal, since the walk goes on listing
    // to name them all. Returns `code`.
    ResultCode refuse(ResultCode code, std::string_view path, std::string_view reason)
    {
        if (failed_)
            sink_.alsoRefused(path, reason);
        return fail(code, path, reason);
    }
    // The same as fail(), with the file system's words for the call that just failed.
    ResultCode failSystem(ResultCode code, std::string_view path, const FileSystem& fs)
    {
        return fail(code, path, fs.lastError(), fs.lastErrorCode());
    }
    void folder(std::string_view path) { sink_.entry(true, path, 0); }
    void file(std::string_view path, std::uint64_t size)
    {
        whole_ = false;
        sink_.entry(false, path, size);
    }
    void renamed(std::string_view path, std::string_view storedAs, std::string_view why)
    {
        sink_.renamed(path, storedAs, why);
    }

private:
    ResultCode note(ResultCode code, std::string_view path, std::string_view reason, int systemCode, FailureKind kind)
    {
        if (!failed_) {
            failed_ = true;
            sink_.failed(path, reason, systemCode, kind);
        }
        return code;
    }

    ProgressSink& sink_;
    std::uint64_t containerTotal_ = 0;
    bool whole_ = false;  // the last transfer told the whole of the file told last
    bool failed_ = false;
};

}  // namespace kelx
