/*
 * Keeps the stack of folders an extraction stands in while bounding how many of their handles stay
 * open. enter pushes a level and may drop the outermost open handle; leave pops one and reports
 * when the parent must be reopened, which takeBack completes after matching its identity. setAside
 * and takeBackAside drop and restore handles by path instead. One path text, entered_, serves all
 * folder levels through their pathEnd.
 */
#include "container/folderwindow.h"

namespace kelx {

FolderWindow::HeldFolder FolderWindow::hold(Folder folder)
{
    auto counted = std::make_shared<const Counted>(std::move(folder), held_);
    // The pointer returned shares ownership of the whole Counted but points at its folder, so the
    // last holder both closes the handle and lowers held_. Counted refers to held_, so this window
    // must outlive each holder.
    return HeldFolder(counted, &counted->folder);
}

void FolderWindow::enter(const std::string& path, Handle handle)
{
    Level level;
    level.pathEnd = path.size();
    if (handle != noHandle) {
        // Leaving never trims this text: entering a sibling overwrites the tail, while the
        // ancestors' shared prefix stays valid.
        entered_.assign(path);
        level.folder = hold(Folder(fs_, handle));
        level.id = fs_.folderIdentity(handle);
        level.isFolder = true;
    }
    levels_.push_back(std::move(level));
    // With a window of 2, the third folder raises the count to 3, so level 0 is let go, firstOpen_
    // becomes 1 and the count returns to 2.
    if (levels_.back().isFolder && ++openFolders_ > fs_.folderWindow()) {
        levels_[firstOpen_++].folder.reset();
        --openFolders_;
    }
}

bool FolderWindow::leave(HeldFolder& left)
{
    // Files of the folder left may still be under way: they hold it open.
    Level child = std::move(levels_.back());
    levels_.pop_back();
    if (child.folder)
        --openFolders_;
    // Needs a level left after the pop, so the top must not be left this way.
    const Level& parent = levels_.back();
    if (!parent.isFolder || parent.folder)
        return false;
    // A child that is open is the only kind with a listing behind it once the parent
    // was let go.
    left = std::move(child.folder);
    return true;
}

bool FolderWindow::takeBack(Folder& reopened)
{
    Level& level = levels_.back();
    if (!reopened.isOpen() || !fs_.folderIdentity(reopened.handle()).sameAs(level.id))
        return false;
    level.folder = hold(std::move(reopened));
    ++openFolders_;
    // The levels above are still let go, so the next one to drop is this one.
    firstOpen_ = levels_.size() - 1;
    return true;
}

void FolderWindow::setAside(std::string_view toward)
{
    for (std::size_t i = firstOpen_; i < levels_.size(); ++i) {
        Level& level = levels_[i];
        // Folder levels nest, so each one's path begins the path of the folder entered last.
        const std::size_t end = level.pathEnd;
        // The separator test keeps "out/a" from counting as leading to "out/ab".
        const bool leads = end <= toward.size() && toward.compare(0, end, entered_, 0, end) == 0 &&
                           (end == toward.size() || toward[end] == fs_.separator());
        if (level.folder && !leads) {
            // openFolders_ still counts this level, and takeBackAside does not add it again; leave
            // lowers the count only for a level with its handle, so restore first.
            level.folder.reset();
            level.aside = true;
        }
    }
}

FolderWindow::HeldFolder FolderWindow::holdAgain(const std::string& path, const FileIdentity& id, bool& moved)
{
    moved = false;
    Handle handle = noHandle;
    if (fs_.openFolder(path.c_str(), handle) != EnterStatus::entered)
        return nullptr;
    // Owned before the identity check, so a mismatch closes the handle on return.
    Folder reopened(fs_, handle);
    moved = !fs_.folderIdentity(handle).sameAs(id);
    return moved ? nullptr : hold(std::move(reopened));
}

FolderWindow::HeldFolder FolderWindow::openLevelAt(std::string_view path) const
{
    for (std::size_t i = firstOpen_; i < levels_.size(); ++i) {
        const Level& level = levels_[i];
        if (level.folder && level.pathEnd == path.size() && path.compare(0, path.size(), entered_, 0, path.size()) == 0)
            return level.folder;
    }
    return nullptr;
}

bool FolderWindow::takeBackAside(std::string& failed)
{
    for (std::size_t i = firstOpen_; i < levels_.size(); ++i) {
        Level& level = levels_[i];
        if (!level.aside)
            continue;
        const std::string path = entered_.substr(0, level.pathEnd);
        bool moved = false;
        level.folder = holdAgain(path, level.id, moved);
        if (!level.folder) {
            // Levels restored so far stay open; this one and later ones keep their mark, so
            // another call resumes here.
            failed = path;
            return false;
        }
        level.aside = false;
    }
    return true;
}

}  // namespace kelx
