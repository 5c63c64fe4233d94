// The folders an extraction is inside, and which of their handles it keeps open.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "container/io.h"
#include "platform/filesystem.h"

namespace kelx {

// The levels an extraction is inside, from the top, with the handles it makes their
// entries in: every folder below the top is created and entered relative to its
// parent's handle, and every file relative to its folder's, never through a link and
// never by walking the path text again, so that a folder swapped for a link mid-run
// cannot carry later entries outside the target. Only the innermost folders stay open
// (the file system's window); one left behind is taken back through its child's
// parent, known by its identity. Files under way hold their folder open too: every
// handle held counts, whether a level or a file holds it, so that the caller can keep
// those within the window as well.
class FolderWindow {
public:
    // Why a folder let go cannot be taken back: another stands at its path now.
    static constexpr std::string_view treeMoved = "the tree moved while it was extracted";

    // A folder handle, open while anyone holds it.
    using HeldFolder = std::shared_ptr<const Folder>;

    struct Level {
        HeldFolder folder;  // null when left behind by the window
        FileIdentity id;
        bool isFolder = false;  // false where a file held the name
        bool aside = false;     // let go by setAside, to be reopened by its path
        // Where its path ends in that of any folder entered inside it: paths nest, so
        // one text serves every level, however deep.
        std::size_t pathEnd = 0;
    };

    explicit FolderWindow(FileSystem& fs) : fs_(fs) {}
    FolderWindow(const FolderWindow&) = delete;
    FolderWindow& operator=(const FolderWindow&) = delete;

    // Holds `folder`: it counts among the handles held until the last holder lets go.
    HeldFolder hold(Folder folder);

    // Enters the folder at `path`, open at `handle`, or noHandle where a file holds the
    // name: the folder passes, and whatever it should hold fails in its turn. The
    // outermost folder open is let go where that makes more than the window.
    void enter(const std::string& path, Handle handle);

    // Leaves the innermost folder. True where the folder it returns to was left
    // behind by the window and is to be taken back: `left` then keeps the folder just
    // left, which leads back to it (null where that was left behind too).
    bool leave(HeldFolder& left);

    // Takes `reopened` over as the innermost folder, which was left behind; false,
    // leaving it as it is, where it is another folder than the one left: the tree
    // moved meanwhile.
    bool takeBack(Folder& reopened);

    // The innermost level; the top is always there once entered.
    const Level& innermost() const { return levels_.back(); }

    // The path of the innermost folder.
    std::string innermostPath() const { return entered_.substr(0, levels_.back().pathEnd); }

    // Where the last component starts in a path the walk built inside the innermost
    // level, and that component: NUL-terminated, as it ends the text.
    std::size_t nameAt() const { return levels_.back().pathEnd + 1; }
    const char* nameIn(const std::string& path) const { return path.c_str() + nameAt(); }

    // Whether the handles only files under way hold make more than the window.
    bool overfull() const { return held_ > openFolders_ + fs_.folderWindow(); }

    // Lets go of the handles of the levels that do not lead to the folder `toward`,
    // keeping what each is: the walk may stand in folders ahead of a file a worker
    // handed back, and one thread making that file holds none of them. Files that hold
    // a level's folder keep it open.
    void setAside(std::string_view toward);
    // Opens the folder at `path` again and holds it, where it is still the folder `id`
    // names; null where it cannot be opened (the file system's words stand) or, with
    // `moved` set, where another folder stands there now.
    HeldFolder holdAgain(const std::string& path, const FileIdentity& id, bool& moved);
    // The open level whose folder is at `path`, or null: one handle serves a level and
    // the files made in it.
    HeldFolder openLevelAt(std::string_view path) const;
    // Reopens the levels set aside, each by its path; false, with the path of the
    // first that failed, where it cannot be opened or another folder stands there now.
    bool takeBackAside(std::string& failed);

private:
    // A held handle, counted in held_ until its last holder lets it go. Handle and
    // count share one allocation.
    struct Counted {
        Folder folder;
        std::size_t& held;
        Counted(Folder opened, std::size_t& count) : folder(std::move(opened)), held(count) { ++held; }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
        ~Counted() { --held; }
    };

    FileSystem& fs_;
    std::size_t held_ = 0;       // folder handles open, whether levels or files hold them
    std::vector<Level> levels_;  // the top first
    std::size_t openFolders_ = 0;
    std::size_t firstOpen_ = 0;  // levels before it have been let go
    std::string entered_;        // the path of the folder entered last
};

}  // namespace kelx
