#include "container/underway.h"

namespace kelx {
namespace {

// Folders made at most ahead of their lines, whatever the timing: should a file under
// way fail, no more of them stand after it.
constexpr std::size_t foldersAhead = 64;

// What the entries under way may hold of the walk's memory, their paths with them: far
// more than a window of ordinary paths takes, and it bounds one of long paths. With
// the walk's own needs beside it, it is held aside while the workers start, so that
// the threads leave it to the walk.
constexpr std::size_t entryBytes = 512 << 10;
constexpr std::size_t walkKeeps = entryBytes + (512 << 10);

}  // namespace

std::size_t FilesUnderWay::Queued::bytes() const { return sizeof(Queued) + job.path.capacity(); }

bool FilesUnderWay::useWorkers(const ContainerReader& in, unsigned threads)
{
    if (!decided_) {
        decided_ = true;
        if (threads > 1 && in.readsAtOffsets()) {
            source_ = std::make_unique<ReaderSource>(in);
            target_ = std::make_unique<FileTarget>(FileTarget{fs_, *source_, summary_.container});
            if (const MemoryAside kept(walkKeeps); kept.held())
                workers_ = std::make_unique<Workers>(threads);
            if (workers_ && workers_->count() == 0)
                workers_.reset();  // no thread to be had: the walk works alone
            jobs_.use(workers_.get());
        }
    }
    return workers_ != nullptr;
}

ResultCode FilesUnderWay::handOn(const std::string& path, std::size_t nameAt, std::uint32_t size,
                                 ContainerReader& in, const FolderWindow::Level& here)
{
    const std::size_t bytes = sizeof(Queued) + path.size();
    if (ResultCode r = finishWhile([&] { return jobs_.size() >= Workers::window || heldBytes_ + bytes > entryBytes; });
        r < 0)
        return r;
    Queued& queued = jobs_.add();
    FileJob& job = queued.job;
    job.target = target_.get();
    job.path = path;
    job.nameAt = nameAt;
    job.folder = here.folder->handle();
    queued.holds = here.folder;
    queued.folderId = here.id;
    job.offset = in.position();
    job.size = size;
    heldBytes_ += queued.bytes();
    in.skip(size);
    jobs_.handOn(queued, static_cast<std::uintptr_t>(job.folder), size);
    return drain(false);
}

ResultCode FilesUnderWay::announceFolder(const std::string& path)
{
    if (ResultCode r = finishWhile([&] { return foldersQueued_ >= foldersAhead; }); r < 0)
        return r;
    if (jobs_.empty()) {
        progress_.folder(path);
        return ok;
    }
    Queued& line = jobs_.add();
    line.folder = true;
    line.job.path = path;
    line.job.done.store(true);
    heldBytes_ += line.bytes();
    ++foldersQueued_;
    return ok;
}

ResultCode FilesUnderWay::keepWindow()
{
    return finishWhile([&] { return window_.overfull(); });
}

ResultCode FilesUnderWay::failInOrder(ResultCode code, const std::string& path, std::string reason, int systemCode)
{
    if (ResultCode r = finish(); r < 0)
        return r;
    return progress_.fail(code, path, std::move(reason), systemCode);
}

ResultCode FilesUnderWay::failSystemInOrder(ResultCode code, const std::string& path)
{
    std::string reason = fs_.lastError();
    const int systemCode = fs_.lastErrorCode();
    return failInOrder(code, path, std::move(reason), systemCode);
}

// Prints the lines of the entries handed on, in container order, as far as every one
// before has succeeded; waits for each where `block` says so. The first that failed is
// the failure: nothing after it is begun.
ResultCode FilesUnderWay::drain(bool block)
{
    while (!jobs_.empty()) {
        showFront();
        if (!block && !jobs_.frontDone())
            return ok;
        if (ResultCode r = drainFront(); r < 0)
            return r;
    }
    return ok;
}

void FilesUnderWay::showFront()
{
    if (frontShown_)
        return;
    const Queued& front = jobs_.front();
    if (front.folder)
        progress_.folder(front.job.path);
    else
        progress_.file(front.job.path, front.job.size);
    frontShown_ = true;
}

// Waits for the oldest entry handed on, and takes its outcome.
ResultCode FilesUnderWay::drainFront()
{
    showFront();
    FileJob& front = jobs_.awaitFront().job;
    if (front.handedBack)
        redoAlone(jobs_.front());
    if (front.failure.code < 0) {
        jobs_.callOff();
        removeUnfinished();
        const Failure& failed = front.failure;
        const ResultCode code = failed.code;
        progress_.fail(code, failed.path.empty() ? summary_.containerName : failed.path, failed.reason,
                       failed.systemCode);
        return code;
    }
    if (jobs_.front().folder)
        --foldersQueued_;
    else
        progress_.moved(front.size, front.offset + front.size);
    heldBytes_ -= jobs_.front().bytes();
    jobs_.popFront();
    frontShown_ = false;
    return ok;
}

// Once the entry at the front has failed, what remains after it is whole: a file made
// after it that failed too goes, where it was made new at its name (one made beside an
// earlier file went already, and that file stays).
void FilesUnderWay::removeUnfinished()
{
    for (std::size_t i = 1; i < jobs_.size(); ++i) {
        const FileJob& later = jobs_[i].job;
        // A folder let go after a shortage is taken back for it, never reached by a
        // handle number that may since name another.
        bool moved = false;
        if (!jobs_[i].folder && later.failure.code < 0 && later.madeNew && holdFolder(jobs_[i], moved))
            fs_.removeFileIn(later.folder, later.path.c_str() + later.nameAt, later.path.c_str());
    }
}

// A worker ran short of memory or descriptors for a file, or of room for the
// temporary of one that replaces another: it is made here, once no other file is under
// way to hold any of them, and so is every file after it, as one thread makes them.
// What a job made before it was handed back, it makes anew.
void FilesUnderWay::redoAlone(Queued& queued)
{
    // The jobs still waiting go on: as files under way close, most find what they need,
    // and only those that met the shortage come back.
    workers_->waitIdle();
    alone_ = true;
    // Files done let go of their folders now, not when their lines are shown.
    for (Queued& other : jobs_) {
        if (!other.folder && !other.job.handedBack && other.job.failure.code >= 0)
            letGo(other);
    }
    FileJob& job = queued.job;
    redo(queued);
    if (job.failure.code < 0 && job.failure.shortage) {
        // Still short: the folders that only files still to come hold are let go, and
        // each is taken back by its path once its file's turn comes, known by its
        // identity; so are the folders the walk stands in that lie ahead of this file.
        // So this file holds what one thread holds for it.
        for (Queued& other : jobs_) {
            if (&other != &queued)
                letGo(other);
        }
        window_.setAside(std::string_view(job.path).substr(0, job.nameAt - 1));
        redo(queued);
        // Made, it holds its folder no longer: the walk's folders come back in its place.
        letGo(queued);
        std::string failed;
        if (!window_.takeBackAside(failed) && job.failure.code >= 0)
            job.failure.set(folderFailed, failed, FolderWindow::treeMoved);
    }
}

// Lets go of the folder a file under way holds; it is taken back by its path should
// the file need it again.
void FilesUnderWay::letGo(Queued& queued)
{
    queued.holds.reset();
    queued.job.folder = noHandle;
}

// The folder of a file handed on, taken back by its path where it was let go; false
// where it cannot be: `moved` then tells whether another folder stands there now,
// else the file system's words for the failed open stand.
bool FilesUnderWay::holdFolder(Queued& queued, bool& moved)
{
    moved = false;
    if (queued.holds)
        return true;
    FileJob& job = queued.job;
    const std::string folder = job.path.substr(0, job.nameAt - 1);
    if (FolderWindow::HeldFolder level = window_.openLevelAt(folder)) {
        moved = !fs_.folderIdentity(level->handle()).sameAs(queued.folderId);
        if (moved)
            return false;
        job.folder = level->handle();
        queued.holds = std::move(level);
        return true;
    }
    queued.holds = window_.holdAgain(folder, queued.folderId, moved);
    if (!queued.holds)
        return false;
    job.folder = queued.holds->handle();
    return true;
}

// Runs a handed-back job on the walk's thread, in a folder of its own where the one it
// had was let go.
void FilesUnderWay::redo(Queued& queued)
{
    FileJob& job = queued.job;
    job.handedBack = false;
    job.alone = true;  // short even here, it fails as one thread fails
    job.failure = {};
    if (bool moved = false; !holdFolder(queued, moved)) {
        // Short of a descriptor for it, the file fails as its making would, a shortage.
        if (moved)
            job.failure.set(folderFailed, job.path.substr(0, job.nameAt - 1), FolderWindow::treeMoved);
        else
            job.failure.setSystem(writeFailed, job.path, fs_);
        return;
    }
    if (ownBuffer_.empty())
        ownBuffer_.resize(CopyBuffer::capacity / 4);
    job.run(ownBuffer_);
}

}  // namespace kelx
