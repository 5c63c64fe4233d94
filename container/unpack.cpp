#include "container/unpack.h"

#include <new>
#include <string>

#include "container/folderwindow.h"
#include "container/underway.h"
#include "container/walk.h"

namespace kelx {
namespace {

// Re-creates each visited entry on disk: inside the folder handles of its window
// (FolderWindow), with a filter only the entries it wants and the folders that lead
// to them (SelectedEntries), and with more than one thread its files written by
// workers behind the walk, their lines told in container order (FilesUnderWay). An
// entry the walk cannot hand on (one too large, one cut short) is made once what
// comes before is done, and so is any failure the walk finds itself.
class Unpacker final : public EntryVisitor {
public:
    Unpacker(FileSystem& fs, Progress& progress, EntryFilter* filter, const WalkSummary& summary, unsigned threads)
        : fs_(fs), progress_(progress), summary_(summary), threads_(threads), selection_(filter, fs.separator()),
          window_(fs), underway_(fs, progress, summary, window_)
    {
    }

    ResultCode settle() override { return underway_.finish(); }

    void abandon() noexcept override { underway_.callOff(); }

    ResultCode folder(const std::string& path, bool isTop) override
    {
        if (ResultCode r = underway_.tellDone(); r < 0)
            return r;
        if (isTop) {
            selection_.top(path.size());
            progress_.folder(path);
            if (path.size() > fs_.longestPath())
                return underway_.failInOrder(folderFailed, path, tooLong());
            // The user may point the top folder anywhere, through a link too.
            if (fs_.makeFolder(path.c_str()) == FolderStatus::failed)
                return progress_.failSystem(folderFailed, path, fs_);
            Handle handle = noHandle;
            const EnterStatus entered = fs_.openFolder(path.c_str(), handle);
            return enter(entered, handle, path);
        }
        if (!selection_.wanted(path, true)) {
            selection_.passOver(path.size(), summary_.recordAt);
            return ok;
        }
        if (ResultCode r = makePassedOver(path); r < 0)
            return r;
        return make(path, summary_.recordAt);
    }

    ResultCode file(const std::string& path, const EntryRecord& record, ContainerReader& in) override
    {
        if (!selection_.wanted(path, false))
            return in.skip(record.size) ? ok : cutShort(in, path);
        // The folders it waits for come first, as their records do; the workers take
        // every entry, so none is waiting when they run.
        if (ResultCode r = makePassedOver(path); r < 0)
            return r;
        if (ResultCode r = refuseUnmakable(path, summary_.recordAt); r < 0)
            return r;
        if (selection_.all() && underway_.useWorkers(in, threads_)) {
            if (ResultCode r = underway_.tellDone(); r < 0)
                return r;
            if (underway_.handingOn() && refusal(path).empty() && record.size < largeFile && in.holds(record.size))
                return underway_.handOn(path, window_.nameAt(), record.size, in, window_.innermost());
            // Made here, as one thread makes it, once what comes before is done.
            if (ResultCode r = underway_.finish(); r < 0)
                return r;
        }
        progress_.file(path, record.size);
        if (std::string reason = refusal(path); !reason.empty())
            return underway_.failInOrder(writeFailed, path, std::move(reason));
        // Never over the container being read, which an entry may name through the
        // same folder or a hard link.
        Failure failure;
        bool madeNew = false;
        const ResultCode made = extractFile(fs_, window_.innermost().folder->handle(), path, window_.nameAt(),
                                            summary_.container, failure, madeNew, [&](File& out, Failure& failed) {
            const ResultCode copied = in.copyTo(out, record.size, &progress_);
            if (copied == readFailed)
                return cutShort(in, path, failed);
            return copied < 0 ? failed.setSystem(copied, path, fs_) : ok;
        });
        if (made < 0)
            return progress_.fail(made, failure.path, failure.reason, failure.systemCode);
        progress_.moved(record.size, in.position());
        return ok;
    }

    ResultCode folderEnd() override
    {
        if (ResultCode r = underway_.tellDone(); r < 0)
            return r;
        if (selection_.leave())
            return ok;  // never made
        FolderWindow::HeldFolder left;
        if (!window_.leave(left))
            return ok;
        // The folder returned to was let go by the window: the one just left leads
        // back to it.
        Folder reopened(fs_, noHandle);
        if (left) {
            const ResultCode r = underway_.retried([&] {
                reopened = Folder(fs_, fs_.openParent(left->handle()));
                return reopened.isOpen();
            });
            if (r < 0)
                return r;
        }
        if (!window_.takeBack(reopened))
            return underway_.failInOrder(folderFailed, window_.innermostPath(), std::string(FolderWindow::treeMoved));
        return underway_.keepWindow();
    }

private:
    // Contents at least this large are made on the walk's thread, where the status
    // line and a caller's progress follow them a buffer at a time: a worker's file is
    // told once, when it is whole, so never more than 8 MiB go untold.
    static constexpr std::uint64_t largeFile = 8 << 20;

    // Why the entry at `path` cannot be made where the walk stands, or "" where it
    // can. This is where extraction judges an entry before making it, folder or file,
    // on the walk's thread: a file refused here is never handed on, and fails in
    // container order.
    std::string refusal(const std::string& path) const
    {
        if (path.size() > fs_.longestPath())
            return tooLong();
        if (!window_.innermost().isFolder)
            return "a file holds the name of its folder";
        return {};
    }

    // The last component of `path`, an entry of the innermost folder the walk is in,
    // made or passed over.
    const char* nameIn(const std::string& path) const
    {
        return selection_.passingOver() ? path.c_str() + selection_.innermostEnd() + 1 : window_.nameIn(path);
    }

    std::string tooLong() const { return "path longer than " + std::to_string(fs_.longestPath()) + " bytes"; }

    ResultCode makePassedOver(const std::string& path)
    {
        return selection_.makePassedOver(
            path, [&](const std::string& folder, std::uint64_t recordAt) { return make(folder, recordAt); });
    }

    // A name this platform cannot make, though a container may hold it (a device
    // name on Windows): refused where its entry is to be made, before its line, as
    // the walk refuses a record of its own. The entry's folder is the innermost level.
    ResultCode refuseUnmakable(const std::string& path, std::uint64_t recordAt)
    {
        std::string why = unmakableEntry(nameIn(path), recordAt, fs_.nameRules());
        return why.empty() ? ok : underway_.failInOrder(corrupted, summary_.containerName, std::move(why));
    }

    // Creates and enters the folder `path`, whose record stands at `recordAt`, inside
    // the innermost level.
    ResultCode make(const std::string& path, std::uint64_t recordAt)
    {
        if (ResultCode r = refuseUnmakable(path, recordAt); r < 0)
            return r;
        if (ResultCode r = underway_.announceFolder(path); r < 0)
            return r;
        if (std::string reason = refusal(path); !reason.empty())
            return underway_.failInOrder(folderFailed, path, std::move(reason));
        // The parent's handle is asked for at each try: waiting out a shortage may
        // have reopened it.
        const auto parent = [&] { return window_.innermost().folder->handle(); };
        const char* name = window_.nameIn(path);
        FolderStatus made = FolderStatus::failed;
        if (ResultCode r = underway_.retried([&] {
                made = fs_.makeFolderIn(parent(), name, path.c_str());
                return made != FolderStatus::failed;
            });
            r < 0)
            return r;
        if (made == FolderStatus::failed)
            return underway_.failSystemInOrder(folderFailed, path);
        Handle handle = noHandle;
        EnterStatus entered = EnterStatus::refused;
        if (ResultCode r = underway_.retried([&] {
                entered = fs_.enterFolder(parent(), name, path.c_str(), handle);
                return entered != EnterStatus::refused;
            });
            r < 0)
            return r;
        return enter(entered, handle, path);
    }

    ResultCode enter(EnterStatus entered, Handle handle, const std::string& path)
    {
        if (entered == EnterStatus::refused)
            return underway_.failSystemInOrder(folderFailed, path);
        window_.enter(path, entered == EnterStatus::entered ? handle : noHandle);
        return underway_.keepWindow();
    }

    // The container ended inside the contents of the file at `path`: noted in
    // `failure`, or on the progress where there is none.
    ResultCode cutShort(const ContainerReader& in, const std::string& path, Failure& failure)
    {
        if (in.readError()) {
            if (const ContainerInput* input = in.input())
                return failure.set(readFailed, summary_.containerName, input->failure());
            return failure.setSystem(readFailed, summary_.containerName, fs_);
        }
        return failure.set(readFailed, summary_.containerName,
                           "cut short at offset " + std::to_string(in.position()) + " inside \"" +
                               nameIn(path) + "\"");
    }
    ResultCode cutShort(const ContainerReader& in, const std::string& path)
    {
        Failure failure;
        cutShort(in, path, failure);
        return progress_.fail(failure.code, failure.path, failure.reason, failure.systemCode);
    }

    FileSystem& fs_;
    Progress& progress_;
    const WalkSummary& summary_;
    unsigned threads_;
    SelectedEntries selection_;
    FolderWindow window_;
    // Last, so that it goes first: the files under way hold folders of the window.
    FilesUnderWay underway_;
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
