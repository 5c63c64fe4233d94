// The files an extraction has handed to workers, and the lines it tells in container
// order behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "container/folderwindow.h"
#include "container/io.h"
#include "container/progress.h"
#include "container/walk.h"
#include "container/workers.h"
#include "kelx/result.h"
#include "platform/filesystem.h"

namespace kelx {

// With more than one thread, files are created and written by workers behind the walk
// (see Workers), a window of them at a time; everything else stays on the walk's
// thread, which prints each line in container order once every entry before it has
// succeeded: a folder's line waits behind the files under way, though the folder is
// made at once, so that the next folder's files are written beside the last ones of
// this. The first failure in container order is the one reported; no entry after it
// is begun, though those already under way finish, and a file made new among them
// that failed too is removed, so that what stands after the failure is whole.
//
// A worker that runs short of memory or descriptors hands its file back: the walk
// waits for the files under way, lets go of the folders only finished files held, and
// makes that file and every later one itself. A step of the walk's own that meets
// such a shortage waits the files under way out and is tried once more (see retried).
class FilesUnderWay {
public:
    FilesUnderWay(FileSystem& fs, Progress& progress, const WalkSummary& summary, FolderWindow& window)
        : fs_(fs), progress_(progress), summary_(summary), window_(window)
    {
    }

    // Decided at the first file: whether files go to workers, which takes more than
    // one thread to be had and a container whose contents can be read at their
    // offsets. The caller asks only where every entry is wanted.
    bool useWorkers(const ContainerReader& in, unsigned threads);

    // Whether a file may still go to the workers: none has run short.
    bool handingOn() const { return !alone_; }

    // Hands the file `path` (its name at `nameAt`) to the workers, to be made in the
    // folder of `here`, and reads past its `size` bytes of contents in `in`.
    ResultCode handOn(const std::string& path, std::size_t nameAt, std::uint32_t size, ContainerReader& in,
                      const FolderWindow::Level& here);

    // The line of the folder `path`, about to be made: told now, or behind the files
    // still under way.
    ResultCode announceFolder(const std::string& path);

    // Tells the lines of what is done, in container order, as far as every entry
    // before has succeeded, without waiting; returns the first failure among them.
    ResultCode tellDone() { return drain(false); }

    // Waits for every file under way and tells their lines; returns the first failure.
    ResultCode finish() { return drain(true); }

    // Finishes the oldest files under way while the handles only they hold make more
    // than the window.
    ResultCode keepWindow();

    // Runs `step`, a step of the walk's own that returns whether it succeeded. Where
    // it failed for want of descriptors or memory while files are under way, which may
    // hold them, those are finished (their lines in order), the rest of the run is
    // made alone, with what one thread has, and `step` runs once more. Returns the
    // failure of a file under way, or ok: whether the step succeeded is the step's.
    template <typename Step>
    ResultCode retried(Step step)
    {
        if (step() || jobs_.empty() || !fs_.lastErrorIsShortage())
            return ok;
        const ResultCode r = finish();
        alone_ = true;
        if (r < 0)
            return r;
        step();
        return ok;
    }

    // A failure the walk found itself, reported once what comes before has succeeded;
    // an earlier one, should a file under way fail, is the failure instead.
    ResultCode failInOrder(ResultCode code, const std::string& path, std::string reason, int systemCode = 0);

    // The same with the file system's words for the call that just failed, taken
    // before anything else can call it.
    ResultCode failSystemInOrder(ResultCode code, const std::string& path);

    // Calls off what is not begun and waits for what is under way.
    void callOff()
    {
        if (workers_)
            jobs_.callOff();
    }

private:
    // An entry whose line waits its turn: a file handed on, or a folder already made.
    struct Queued {
        bool folder = false;
        FolderWindow::HeldFolder holds;  // the folder a file is made in, open while it is
        FileIdentity folderId;           // that folder's, for taking it back should it be let go
        FileJob job;                     // for a folder, only its path, and done
        // What it holds of the walk's memory.
        std::size_t bytes() const;
    };

    // Reads contents for the workers from the container the walk reads.
    class ReaderSource final : public ContentSource {
    public:
        explicit ReaderSource(const ContainerReader& in) : in_(in) {}
        bool readAt(std::uint64_t offset, void* data, std::size_t size) const override
        {
            return in_.readAt(offset, data, size);
        }
        std::uint64_t length() const override { return in_.length(); }

    private:
        const ContainerReader& in_;
    };

    ResultCode drain(bool block);
    // Finishes the oldest entries while `more()` says so and any are under way.
    template <typename More>
    ResultCode finishWhile(More more)
    {
        while (more() && !jobs_.empty()) {
            if (ResultCode r = drainFront(); r < 0)
                return r;
        }
        return ok;
    }
    void showFront();
    ResultCode drainFront();
    void removeUnfinished();
    void redoAlone(Queued& queued);
    void letGo(Queued& queued);
    bool holdFolder(Queued& queued, bool& moved);
    void redo(Queued& queued);

    FileSystem& fs_;
    Progress& progress_;
    const WalkSummary& summary_;
    FolderWindow& window_;
    bool decided_ = false;
    std::unique_ptr<ReaderSource> source_;
    std::unique_ptr<FileTarget> target_;
    bool frontShown_ = false;
    std::size_t foldersQueued_ = 0;        // folder lines among jobs_
    std::size_t heldBytes_ = 0;            // what the entries of jobs_ hold of memory
    bool alone_ = false;                   // a worker ran short: the files left are made on the walk's thread
    std::vector<std::uint8_t> ownBuffer_;  // for the files made here that a worker handed back
    std::unique_ptr<Workers> workers_;
    // Last, so that it goes first: the jobs it holds are called off or done before
    // the workers, and what the jobs use, go.
    struct QueuedJob {
        Job* operator()(Queued& queued) const { return &queued.job; }
    };
    InOrder<Queued, QueuedJob> jobs_;  // handed on, oldest first, until their lines are shown
};

}  // namespace kelx
