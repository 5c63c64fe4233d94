#include "container/folderwindow.h"

namespace kelx {

FolderWindow::HeldFolder FolderWindow::hold(Folder folder)
{
    auto counted = std::make_shared<const Counted>(std::move(folder), held_);
    return HeldFolder(counted, &counted->folder);
}

void FolderWindow::enter(const std::string& path, Handle handle)
{
    Level level;
    level.pathEnd = path.size();
    if (handle != noHandle) {
        entered_.assign(path);
        level.folder = hold(Folder(fs_, handle));
        level.id = fs_.folderIdentity(handle);
        level.isFolder = true;
    }
    levels_.push_back(std::move(level));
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
    firstOpen_ = levels_.size() - 1;
    return true;
}

}  // namespace kelx
