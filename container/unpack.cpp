#include "container/unpack.h"

#include <cstring>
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
class Unpacker final : public EntryVisitor {
public:
    Unpacker(FileSystem& fs, Progress& progress) : fs_(fs), progress_(progress) {}

    ResultCode folder(const std::string& path, bool isTop) override
    {
        progress_.folder(path);
        if (path.size() > fs_.longestPath())
            return folderFailed;
        Handle handle = noHandle;
        EnterStatus entered;
        if (isTop) {
            // The user may point the top folder anywhere, through a link too.
            if (fs_.makeFolder(path.c_str()) == FolderStatus::failed)
                return folderFailed;
            entered = fs_.openFolder(path.c_str(), handle);
        } else {
            const Level& parent = levels_.back();
            if (!parent.isFolder)
                return folderFailed;
            const char* name = nameIn(path);
            if (fs_.makeFolderIn(parent.folder.handle(), name, path.c_str()) == FolderStatus::failed)
                return folderFailed;
            entered = fs_.enterFolder(parent.folder.handle(), name, path.c_str(), handle);
        }

        Level level;
        switch (entered) {
        case EnterStatus::entered:
            level.folder = Folder(fs_, handle);
            level.id = fs_.folderIdentity(handle);
            level.isFolder = true;
            break;
        case EnterStatus::notFolder:
            // A file holds the name: the folder passes, and whatever it should hold
            // fails in its turn.
            break;
        case EnterStatus::refused:
            return folderFailed;
        }
        levels_.push_back(std::move(level));
        if (levels_.back().isFolder && ++openFolders_ > fs_.folderWindow()) {
            levels_[firstOpen_++].folder.close();
            --openFolders_;
        }
        return ok;
    }

    ResultCode file(const std::string& path, const EntryRecord& record, ContainerReader& in) override
    {
        progress_.file(path);
        const Level& here = levels_.back();
        if (path.size() > fs_.longestPath() || !here.isFolder)
            return writeFailed;
        File out(fs_, fs_.createFileIn(here.folder.handle(), nameIn(path), path.c_str()));
        if (!out.isOpen())
            return writeFailed;
        if (ResultCode copied = in.copyTo(out, record.size, &progress_); copied < 0)
            return copied;
        // A full disk often shows only here, when the last buffered bytes are stored.
        return out.close() ? ok : writeFailed;
    }

    ResultCode folderEnd() override
    {
        Level child = std::move(levels_.back());
        levels_.pop_back();
        if (child.folder.isOpen())
            --openFolders_;
        Level& parent = levels_.back();
        if (!parent.isFolder || parent.folder.isOpen())
            return ok;
        // The parent was left behind by the window; a child that is open (the only
        // kind with a listing behind it once the parent closed) leads back to it.
        Folder reopened(fs_, fs_.openParent(child.folder.handle()));
        if (!reopened.isOpen() || !fs_.folderIdentity(reopened.handle()).sameAs(parent.id))
            return folderFailed;  // the tree was moved under the walk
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
    };

    // The last component of a path the walk built: NUL-terminated, as it ends the text.
    const char* nameIn(const std::string& path) const { return std::strrchr(path.c_str(), fs_.separator()) + 1; }

    FileSystem& fs_;
    Progress& progress_;
    std::vector<Level> levels_;  // the top first
    std::size_t openFolders_ = 0;
    std::size_t firstOpen_ = 0;  // levels before it have been closed
};

}  // namespace

ResultCode extractArchive(std::string_view argument, FileSystem& fs, TextSink& console,
                          std::span<std::uint8_t> buffer)
{
    Progress progress(console, fs.nameRules());
    progress.say("extract files...\n\n");
    Unpacker unpacker(fs, progress);
    WalkSummary summary;
    summary.progress = &progress;
    return walkArchive(argument, fs, unpacker, summary, buffer);
}

}  // namespace kelx
