#include "container/unpack.h"

#include <cstring>
#include <new>
#include <vector>

#include "container/walk.h"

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
class Unpacker final : public EntryVisitor {
public:
    Unpacker(FileSystem& fs, Progress& progress, EntryFilter* filter, const WalkSummary& summary)
        : fs_(fs), progress_(progress), filter_(filter), summary_(summary)
    {
    }

    ResultCode folder(const std::string& path, bool isTop) override
    {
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
        const char* name = nameIn(path);
        File out(fs_, fs_.createFileIn(here.folder.handle(), name, path.c_str(), summary_.container));
        if (!out.isOpen()) {
            if (fs_.identityIn(here.folder.handle(), name, path.c_str()).sameAs(summary_.container))
                return progress_.fail(writeFailed, path, "it is the container being read");
            return progress_.failSystem(writeFailed, path, fs_);
        }
        if (ResultCode copied = in.copyTo(out, record.size, &progress_); copied < 0)
            return copied == readFailed ? cutShort(in, path) : progress_.failSystem(copied, path, fs_);
        // A full disk often shows only here, when the last buffered bytes are stored.
        return out.close() ? ok : progress_.failSystem(writeFailed, path, fs_);
    }

    ResultCode folderEnd() override
    {
        Level child = std::move(levels_.back());
        levels_.pop_back();
        if (child.folder.isOpen())
            --openFolders_;
        Level& parent = levels_.back();
        if (child.pending || !parent.isFolder || parent.folder.isOpen())
            return ok;
        // The parent was left behind by the window; a child that is open (the only
        // kind with a listing behind it once the parent closed) leads back to it.
        Folder reopened(fs_, fs_.openParent(child.folder.handle()));
        if (!reopened.isOpen() || !fs_.folderIdentity(reopened.handle()).sameAs(parent.id))
            return progress_.fail(folderFailed, parent.path, "the tree moved while it was extracted");
        parent.folder = std::move(reopened);
        ++openFolders_;
        firstOpen_ = levels_.size() - 1;
        return ok;
    }

private:
    struct Level {
        Folder folder;  // closed when left behind by the window
        FileIdentity id;
        bool isFolder = false;  // false where a file held the name
        bool pending = false;   // not made yet: nothing wanted has come inside it
        std::size_t pathEnd = 0;
        std::string path;       // of a folder entered, for what a failure names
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
        progress_.folder(path);
        if (path.size() > fs_.longestPath())
            return tooLong(folderFailed, path);
        const Level& parent = levels_.back();
        if (!parent.isFolder)
            return progress_.fail(folderFailed, path, "a file holds the name of its folder");
        const char* name = nameIn(path);
        if (fs_.makeFolderIn(parent.folder.handle(), name, path.c_str()) == FolderStatus::failed)
            return progress_.failSystem(folderFailed, path, fs_);
        Handle handle = noHandle;
        const EnterStatus entered = fs_.enterFolder(parent.folder.handle(), name, path.c_str(), handle);
        return enter(entered, handle, path);
    }

    ResultCode tooLong(ResultCode code, const std::string& path)
    {
        return progress_.fail(code, path, "path longer than " + std::to_string(fs_.longestPath()) + " bytes");
    }

    // The container ended inside the contents of the file at `path`.
    ResultCode cutShort(const ContainerReader& in, const std::string& path)
    {
        if (in.readError())
            return progress_.failSystem(readFailed, summary_.containerName, fs_);
        return containerFailed(summary_, readFailed,
                               "cut short at offset " + std::to_string(in.position()) + " inside \"" + nameIn(path) + "\"");
    }

    ResultCode enter(EnterStatus entered, Handle handle, const std::string& path)
    {
        Level level;
        switch (entered) {
        case EnterStatus::entered:
            level.path = path;
            level.folder = Folder(fs_, handle);
            level.id = fs_.folderIdentity(handle);
            level.isFolder = true;
            break;
        case EnterStatus::notFolder:
            // A file holds the name: the folder passes, and whatever it should hold
            // fails in its turn.
            break;
        case EnterStatus::refused:
            return progress_.failSystem(folderFailed, path, fs_);
        }
        levels_.push_back(std::move(level));
        if (levels_.back().isFolder && ++openFolders_ > fs_.folderWindow()) {
            levels_[firstOpen_++].folder.close();
            --openFolders_;
        }
        return ok;
    }

    // The last component of a path the walk built: NUL-terminated, as it ends the text.
    const char* nameIn(const std::string& path) const { return std::strrchr(path.c_str(), fs_.separator()) + 1; }

    FileSystem& fs_;
    Progress& progress_;
    EntryFilter* filter_;
    const WalkSummary& summary_;
    std::vector<Level> levels_;  // the top first
    std::size_t openFolders_ = 0;
    std::size_t firstOpen_ = 0;  // levels before it have been closed
    std::size_t topLength_ = 0;
    std::string relative_;
    std::vector<std::size_t> pendingEnds_;
};

}  // namespace

ResultCode unpackContainer(const ContainerSource& source, std::string_view folder, FileSystem& fs,
                           Progress& progress, EntryFilter* filter, std::span<std::uint8_t> buffer)
{
    WalkSummary summary;
    Unpacker unpacker(fs, progress, filter, summary);
    summary.progress = &progress;
    return walkContainer(source, folder, fs, unpacker, summary, buffer);
}

ResultCode extractArchive(std::string_view argument, FileSystem& fs, TextSink& console,
                          std::span<std::uint8_t> buffer)
{
    Progress progress(console, fs.nameRules());
    progress.say("extract files...\n\n");
    try {
        const std::string container = archiveFileName(argument, fs.separator());
        return unpackContainer({container.c_str(), {}, noHandle, {}}, folderPathFor(argument, fs.separator()), fs, progress,
                               nullptr, buffer);
    } catch (const std::bad_alloc&) {
        return outOfMemory;
    }
}

}  // namespace kelx
