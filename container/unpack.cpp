#include "container/unpack.h"

#include <memory>
#include <new>
#include <vector>

#include "container/walk.h"
#include "container/workers.h"

namespace kelx {
namespace {

// Re-creates each visited entry on disk, inside open folder handles: every folder
// below the top is created and entered relative to its parent's handle, and every
// file relative to its folder's, never through a link and never by walking the path
// text again. So a folder swapped for a link mid-run cannot carry later entries
// outside the target. Only the innermost folders stay open (the file system's
// window); one left behind is taken back through its child's parent and known by
// its identity.
//
// With a filter, only the entries it wants are made, and the folders that lead to
// them, when the first of those comes; the rest is read past.
//
// With more than one thread, files are created and written by workers behind the walk
// (see Workers), a window of them at a time; everything else stays on the walk's
// thread, which prints each line in container order once every entry before it has
// succeeded: a folder's line waits behind the files under way, though the folder is
// made at once, so that the next folder's files are written beside the last ones of
// this. A job holds its folder open, and the handles only jobs hold count against the
// file system's window too. An entry the walk cannot hand on (one too large for the
// window, one cut short) is made once what comes before is done, and so is any
// failure the walk finds itself. The first failure in container order is the one
// reported; no entry after it is begun, though those already under way finish.
class Unpacker final : public EntryVisitor {
public:
    Unpacker(FileSystem& fs, Progress& progress, EntryFilter* filter, const WalkSummary& summary, unsigned threads)
        : fs_(fs), progress_(progress), filter_(filter), summary_(summary), threads_(threads)
    {
    }

    ResultCode settle() override { return drain(true); }

    void abandon() noexcept override
    {
        if (workers_)
            jobs_.callOff();
    }

    ResultCode folder(const std::string& path, bool isTop) override
    {
        if (ResultCode r = drain(false); r < 0)
            return r;
        if (isTop) {
            topLength_ = path.size();
            progress_.folder(path);
            if (path.size() > fs_.longestPath())
                return tooLong(folderFailed, path);
            // The user may point the top folder anywhere, through a link too.
            if (fs_.makeFolder(path.c_str()) == FolderStatus::failed)
                return progress_.failSystem(folderFailed, path, fs_);
            Handle handle = noHandle;
            const EnterStatus entered = fs_.openFolder(path.c_str(), handle);
            return enter(entered, handle, path);
        }
        if (!wanted(path, true)) {
            Level later;
            later.pending = true;
            later.pathEnd = path.size();
            levels_.push_back(std::move(later));
            return ok;
        }
        if (ResultCode r = makePending(path); r < 0)
            return r;
        return make(path);
    }

    ResultCode file(const std::string& path, const EntryRecord& record, ContainerReader& in) override
    {
        if (!wanted(path, false))
            return in.skip(record.size) ? ok : cutShort(in, path);
        if (useWorkers(in)) {
            if (ResultCode r = drain(false); r < 0)
                return r;
            const Level& here = levels_.back();
            if (!alone_ && path.size() <= fs_.longestPath() && here.isFolder && record.size < largeFile &&
                in.holds(record.size)) {
                return handOn(path, record, in, here);
            }
            // Made here, as one thread makes it, once what comes before is done.
            if (ResultCode r = drain(true); r < 0)
                return r;
        }
        if (ResultCode r = makePending(path); r < 0)
            return r;
        progress_.file(path);
        const Level& here = levels_.back();
        if (path.size() > fs_.longestPath())
            return tooLong(writeFailed, path);
        if (!here.isFolder)
            return progress_.fail(writeFailed, path, "a file holds the name of its folder");
        // Never over the container being read, which an entry may name through the
        // same folder or a hard link.
        Failure failure;
        bool madeNew = false;
        const std::size_t nameAt = static_cast<std::size_t>(nameIn(path) - path.c_str());
        const ResultCode made = extractFile(fs_, here.folder->handle(), path, nameAt, summary_.container, failure,
                                            madeNew, [&](File& out, Failure& failed) {
            const ResultCode copied = in.copyTo(out, record.size, &progress_);
            if (copied == readFailed)
                return cutShort(in, path, failed);
            return copied < 0 ? failed.setSystem(copied, path, fs_) : ok;
        });
        return made < 0 ? progress_.fail(made, failure.path, failure.reason, failure.systemCode) : ok;
    }

    ResultCode folderEnd() override
    {
        if (ResultCode r = drain(false); r < 0)
            return r;
        // Files of the folder left may still be under way: they hold it open.
        Level child = std::move(levels_.back());
        levels_.pop_back();
        if (child.folder)
            --openFolders_;
        Level& parent = levels_.back();
        if (child.pending || !parent.isFolder || parent.folder)
            return ok;
        // The parent was left behind by the window; a child that is open (the only
        // kind with a listing behind it once the parent closed) leads back to it.
        Folder reopened(fs_, noHandle);
        if (child.folder) {
            const ResultCode r = retried([&] {
                reopened = Folder(fs_, fs_.openParent(child.folder->handle()));
                return reopened.isOpen();
            });
            if (r < 0)
                return r;
        }
        if (!reopened.isOpen() || !fs_.folderIdentity(reopened.handle()).sameAs(parent.id))
            return failInOrder(folderFailed, entered_.substr(0, parent.pathEnd), "the tree moved while it was extracted");
        parent.folder = hold(std::move(reopened));
        ++openFolders_;
        firstOpen_ = levels_.size() - 1;
        return keepWindow();
    }

private:
    using HeldFolder = std::shared_ptr<const Folder>;
    struct Queued;

    struct Level {
        HeldFolder folder;  // null when left behind by the window
        FileIdentity id;
        bool isFolder = false;  // false where a file held the name
        bool pending = false;   // not made yet: nothing wanted has come inside it
        // Where its path ends in that of any folder entered inside it: paths nest, so
        // one text serves every level, however deep.
        std::size_t pathEnd = 0;
    };

    bool wanted(const std::string& path, bool isFolder)
    {
        if (!filter_)
            return true;
        relative_.assign(path, topLength_ + 1);
        for (char& c : relative_)
            c = c == fs_.separator() ? '/' : c;
        return filter_->wants(relative_, isFolder);
    }

    // Makes the folders not made yet that lead to `path`, outermost first.
    ResultCode makePending(const std::string& path)
    {
        std::size_t first = levels_.size();
        while (first > 0 && levels_[first - 1].pending)
            --first;
        if (first == levels_.size())
            return ok;
        pendingEnds_.clear();
        for (std::size_t i = first; i < levels_.size(); ++i)
            pendingEnds_.push_back(levels_[i].pathEnd);
        levels_.resize(first);
        for (const std::size_t end : pendingEnds_) {
            if (ResultCode r = make(path.substr(0, end)); r < 0)
                return r;
        }
        return ok;
    }

    // Creates and enters the folder `path` inside the innermost level.
    ResultCode make(const std::string& path)
    {
        if (ResultCode r = announceFolder(path); r < 0)
            return r;
        if (path.size() > fs_.longestPath())
            return tooLong(folderFailed, path);
        const Level& parent = levels_.back();
        if (!parent.isFolder)
            return failInOrder(folderFailed, path, "a file holds the name of its folder");
        const char* name = nameIn(path);
        FolderStatus made = FolderStatus::failed;
        if (ResultCode r = retried([&] {
                made = fs_.makeFolderIn(parent.folder->handle(), name, path.c_str());
                return made != FolderStatus::failed;
            });
            r < 0)
            return r;
        if (made == FolderStatus::failed)
            return failSystemInOrder(folderFailed, path);
        Handle handle = noHandle;
        EnterStatus entered = EnterStatus::refused;
        if (ResultCode r = retried([&] {
                entered = fs_.enterFolder(parent.folder->handle(), name, path.c_str(), handle);
                return entered != EnterStatus::refused;
            });
            r < 0)
            return r;
        return enter(entered, handle, path);
    }

    ResultCode tooLong(ResultCode code, const std::string& path)
    {
        return failInOrder(code, path, "path longer than " + std::to_string(fs_.longestPath()) + " bytes");
    }

    // Folders made at most ahead of their lines, whatever the timing: should a file
    // under way fail, no more of them stand after it.
    static constexpr std::size_t foldersAhead = 64;

    // The line of the folder `path`: now, or behind the files still under way.
    ResultCode announceFolder(const std::string& path)
    {
        while (foldersQueued_ >= foldersAhead && !jobs_.empty()) {
            if (ResultCode r = drainFront(); r < 0)
                return r;
        }
        if (jobs_.empty()) {
            progress_.folder(path);
            return ok;
        }
        Queued& line = jobs_.add();
        line.folder = true;
        line.job.path = path;
        line.job.done.store(true);
        ++foldersQueued_;
        return ok;
    }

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
        const ResultCode r = drain(true);
        alone_ = true;
        if (r < 0)
            return r;
        step();
        return ok;
    }

    // A failure the walk found itself, reported once what comes before has succeeded;
    // an earlier one, should a file under way fail, is the failure instead.
    ResultCode failInOrder(ResultCode code, const std::string& path, std::string reason, int systemCode = 0)
    {
        if (ResultCode r = drain(true); r < 0)
            return r;
        return progress_.fail(code, path, std::move(reason), systemCode);
    }

    // The same with the file system's words for the call that just failed, taken
    // before anything else can call it.
    ResultCode failSystemInOrder(ResultCode code, const std::string& path)
    {
        std::string reason = fs_.lastError();
        const int systemCode = fs_.lastErrorCode();
        return failInOrder(code, path, std::move(reason), systemCode);
    }

    // A folder handle the walk holds, and the jobs in it while they run; it counts in
    // held_ until the last of them lets it go. Handle and count share one allocation.
    struct Counted {
        Folder folder;
        std::size_t& held;
        Counted(Folder opened, std::size_t& count) : folder(std::move(opened)), held(count) { ++held; }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
        ~Counted() { --held; }
    };

    HeldFolder hold(Folder folder)
    {
        auto counted = std::make_shared<const Counted>(std::move(folder), held_);
        return HeldFolder(counted, &counted->folder);
    }

    // The container ended inside the contents of the file at `path`: noted in
    // `failure`, or on the progress where there is none.
    ResultCode cutShort(const ContainerReader& in, const std::string& path, Failure& failure)
    {
        if (in.readError())
            return failure.setSystem(readFailed, summary_.containerName, fs_);
        return failure.set(readFailed, summary_.containerName,
                           "cut short at offset " + std::to_string(in.position()) + " inside \"" + nameIn(path) + "\"");
    }
    ResultCode cutShort(const ContainerReader& in, const std::string& path)
    {
        Failure failure;
        cutShort(in, path, failure);
        return progress_.fail(failure.code, failure.path, failure.reason, failure.systemCode);
    }

    ResultCode enter(EnterStatus entered, Handle handle, const std::string& path)
    {
        Level level;
        level.pathEnd = path.size();
        switch (entered) {
        case EnterStatus::entered:
            entered_.assign(path);
            level.folder = hold(Folder(fs_, handle));
            level.id = fs_.folderIdentity(handle);
            level.isFolder = true;
            break;
        case EnterStatus::notFolder:
            // A file holds the name: the folder passes, and whatever it should hold
            // fails in its turn.
            break;
        case EnterStatus::refused:
            return failSystemInOrder(folderFailed, path);
        }
        levels_.push_back(std::move(level));
        if (levels_.back().isFolder && ++openFolders_ > fs_.folderWindow()) {
            levels_[firstOpen_++].folder.reset();
            --openFolders_;
        }
        return keepWindow();
    }

    // Folders only files under way still hold keep within the window as well.
    ResultCode keepWindow()
    {
        while (held_ > openFolders_ + fs_.folderWindow() && !jobs_.empty()) {
            if (ResultCode r = drainFront(); r < 0)
                return r;
        }
        return ok;
    }

    // The last component of a path the walk built inside the innermost level:
    // NUL-terminated, as it ends the text.
    const char* nameIn(const std::string& path) const { return path.c_str() + levels_.back().pathEnd + 1; }

    // Contents at least this large are made on the walk's thread, where the status
    // line can follow them.
    static constexpr std::uint64_t largeFile = 32 << 20;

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

    // Whether files go to workers: more than one thread, every entry wanted, and a
    // container whose contents can be read at their offsets.
    bool useWorkers(const ContainerReader& in)
    {
        if (!decided_) {
            decided_ = true;
            if (threads_ > 1 && !filter_ && in.readsAtOffsets()) {
                source_ = std::make_unique<ReaderSource>(in);
                target_ = std::make_unique<FileTarget>(FileTarget{fs_, *source_, summary_.container});
                workers_ = std::make_unique<Workers>(threads_);
                if (workers_->count() == 0)
                    workers_.reset();  // no thread to be had: the walk works alone
                jobs_.use(workers_.get());
            }
        }
        return workers_ != nullptr;
    }

    // Hands the file `path` to the workers and reads past its contents.
    ResultCode handOn(const std::string& path, const EntryRecord& record, ContainerReader& in, const Level& here)
    {
        while (jobs_.size() >= Workers::window) {
            if (ResultCode r = drainFront(); r < 0)
                return r;
        }
        Queued& queued = jobs_.add();
        FileJob& job = queued.job;
        job.target = target_.get();
        job.path = path;
        job.nameAt = static_cast<std::size_t>(nameIn(path) - path.c_str());
        job.folder = here.folder->handle();
        queued.holds = here.folder;
        queued.folderId = here.id;
        job.offset = in.position();
        job.size = record.size;
        in.skip(record.size);
        jobs_.handOn(queued, static_cast<std::uintptr_t>(job.folder));
        return drain(false);
    }

    // Prints the lines of the entries handed on, in container order, as far as every
    // one before has succeeded; waits for each where `block` says so. The first that
    // failed is the failure: nothing after it is begun.
    ResultCode drain(bool block)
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

    void showFront()
    {
        if (frontShown_)
            return;
        const Queued& front = jobs_.front();
        if (front.folder)
            progress_.folder(front.job.path);
        else
            progress_.file(front.job.path);
        frontShown_ = true;
    }

    // Waits for the oldest entry handed on, and takes its outcome.
    ResultCode drainFront()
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
        jobs_.popFront();
        frontShown_ = false;
        return ok;
    }

    // Once the entry at the front has failed, what remains after it is whole: a file
    // made after it that failed too goes, where it was made new at its name (one made
    // beside an earlier file went already, and that file stays).
    void removeUnfinished()
    {
        for (std::size_t i = 1; i < jobs_.size(); ++i) {
            const FileJob& later = jobs_[i].job;
            if (!jobs_[i].folder && later.failure.code < 0 && later.madeNew)
                fs_.removeFileIn(later.folder, later.path.c_str() + later.nameAt, later.path.c_str());
        }
    }

    // A worker ran short of memory or descriptors for a file: it is made here, once no
    // other file is under way to hold either, and so is every file after it, as one
    // thread makes them. What a job made before it was handed back, it makes anew.
    void redoAlone(Queued& queued)
    {
        // The jobs still waiting go on: as files under way close, most find what they
        // need, and only those that met the shortage come back.
        workers_->waitIdle();
        alone_ = true;
        // Files done let go of their folders now, not when their lines are shown.
        for (Queued& other : jobs_) {
            if (!other.folder && !other.job.handedBack && other.job.failure.code >= 0)
                other.holds.reset();
        }
        FileJob& job = queued.job;
        redo(queued);
        if (job.failure.code < 0 && job.failure.shortage) {
            // Still short: the folders that only files still to come hold are let go,
            // and each is taken back by its path once its file's turn comes, known by
            // its identity, so that this run needs no more than one thread's run.
            for (Queued& other : jobs_) {
                if (&other != &queued)
                    other.holds.reset();
            }
            redo(queued);
        }
    }

    // Runs a handed-back job on the walk's thread, in a folder of its own where the
    // one it had was let go.
    void redo(Queued& queued)
    {
        FileJob& job = queued.job;
        job.handedBack = false;
        job.alone = true;  // short even here, it fails as one thread fails
        job.failure = {};
        if (!queued.holds) {
            const std::string folder = job.path.substr(0, job.nameAt - 1);
            Handle handle = noHandle;
            const EnterStatus entered = fs_.openFolder(folder.c_str(), handle);
            Folder reopened(fs_, handle);
            if (entered != EnterStatus::entered || !fs_.folderIdentity(handle).sameAs(queued.folderId)) {
                job.failure.set(folderFailed, folder, "the tree moved while it was extracted");
                return;
            }
            queued.holds = hold(std::move(reopened));
            job.folder = handle;
        }
        if (ownBuffer_.empty())
            ownBuffer_.resize(CopyBuffer::capacity / 4);
        job.run(ownBuffer_);
    }

    // An entry whose line waits its turn: a file handed on, or a folder already made.
    struct Queued {
        bool folder = false;
        HeldFolder holds;  // the folder a file is made in, open while it is
        FileIdentity folderId;  // that folder's, for taking it back should it be let go
        FileJob job;        // for a folder, only its path, and done
    };

    FileSystem& fs_;
    Progress& progress_;
    EntryFilter* filter_;
    const WalkSummary& summary_;
    std::size_t held_ = 0;       // folder handles open, whether levels or jobs hold them
    std::vector<Level> levels_;  // the top first
    std::size_t openFolders_ = 0;
    std::size_t firstOpen_ = 0;  // levels before it have been closed
    std::size_t topLength_ = 0;
    std::string entered_;  // the path of the folder entered last
    std::string relative_;
    std::vector<std::size_t> pendingEnds_;
    unsigned threads_;
    bool decided_ = false;
    std::unique_ptr<ReaderSource> source_;
    std::unique_ptr<FileTarget> target_;
    bool frontShown_ = false;
    std::size_t foldersQueued_ = 0;  // folder lines among jobs_
    bool alone_ = false;  // a worker ran short: the files left are made here
    std::vector<std::uint8_t> ownBuffer_;  // for the files made here that a worker handed back
    std::unique_ptr<Workers> workers_;
    // Last, so that it goes first: the jobs it holds are called off or done before
    // the workers, and what the jobs use, go.
    struct QueuedJob {
        Job* operator()(Queued& queued) const { return &queued.job; }
    };
    InOrder<Queued, QueuedJob> jobs_;  // handed on, oldest first, until their lines are shown
};

}  // namespace

ResultCode unpackContainer(const ContainerSource& source, std::string_view folder, FileSystem& fs,
                           Progress& progress, EntryFilter* filter, std::span<std::uint8_t> buffer, unsigned threads)
{
    WalkSummary summary;
    Unpacker unpacker(fs, progress, filter, summary, threads);
    summary.progress = &progress;
    // The walk settles the unpacker at its end, before it lets go of the container.
    return walkContainer(source, folder, fs, unpacker, summary, buffer);
}

}  // namespace kelx
