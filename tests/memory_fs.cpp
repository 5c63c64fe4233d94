/*
 * Keeps a whole file system in memory as a tree of shared items, so that command runs can be
 * tested without a disk. Calls by path walk the tree from the root, while calls by handle go
 * through tables of open folders, files and listings that hold the items themselves. One running
 * total, stored_, counts path lengths and contents, and the calls that add or drop entries must
 * keep it in step. FaultyFileSystem passes its calls to an inner file system but makes a single
 * chosen one fail and notes which it was. runProgram then runs a command line over either kind and
 * gathers what it prints.
 */
#include "tests/memory_fs.h"

#include "app/frontend.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kelx::test {

// A folder owns its children, while the link to the parent is weak, since two owning links would
// form a cycle that is never freed. Handles share ownership too, so an open item outlives its
// removal from the tree. The base class lets the raw pointers that lookups return be turned back
// into owning ones.
struct MemoryFileSystem::Item : std::enable_shared_from_this<MemoryFileSystem::Item> {
    Node node;
    // Length of the whole path, not of the last name: "b" made as "a/b" counts 3.
    std::size_t pathSize = 0;  // counted in what is stored
    std::int64_t modified = 0;  // its modification time: bumped at each change of its contents
    std::weak_ptr<Item> parent;
    std::map<std::string, ItemPointer, std::less<>> children;
};

MemoryFileSystem::MemoryFileSystem() : root_(std::make_shared<Item>())
{
    root_->node.folder = true;
    // "." is an ordinary child of the root, standing beside the other top-level entries, so "./x"
    // and "x" are different places. It is made with path size 0 and so takes up no room.
    attach(root_, ".", 0, true);
}

MemoryFileSystem::~MemoryFileSystem() = default;

// Walks every part but the last and leaves that one in name, whether or not it exists. For "a/b/c"
// it returns the item of "a/b" and sets name to "c". The result is null when a part on the way is
// missing or is a file, and also when the last part is empty, as in "" or "a/". On a null for a
// missing part, name is left as it was.
MemoryFileSystem::Item* MemoryFileSystem::parentOf(std::string_view path, std::string_view& name) const
{
    Item* folder = root_.get();
    for (;;) {
        const std::size_t slash = path.find('/');
        if (slash == std::string_view::npos) {
            name = path;
            return path.empty() ? nullptr : folder;
        }
        auto it = folder->children.find(path.substr(0, slash));
        if (it == folder->children.end() || !it->second->node.folder)
            return nullptr;
        folder = it->second.get();
        path.remove_prefix(slash + 1);
    }
}

// Since an empty path has no parent, the root itself can't be reached this way; the result is
// borrowed from the tree and lasts only while something owns the item.
MemoryFileSystem::Item* MemoryFileSystem::lookUp(std::string_view path) const
{
    std::string_view name;
    Item* parent = parentOf(path, name);
    if (!parent)
        return nullptr;
    auto it = parent->children.find(name);
    return it == parent->children.end() ? nullptr : it->second.get();
}

// Null for an unknown or closed handle, where callers that use at() on the same tables throw
// instead.
MemoryFileSystem::Item* MemoryFileSystem::folderAt(Handle folder) const
{
    auto it = folders_.find(folder);
    return it == folders_.end() ? nullptr : it->second.get();
}

// Puts a new, empty item at the name, with an id of its own, replacing whatever stood there along
// with all below it. No limit is checked here, so callers that must respect one check it first.
MemoryFileSystem::Item& MemoryFileSystem::attach(const ItemPointer& parent, std::string_view name,
                                                 std::size_t pathSize, bool folder)
{
    auto item = std::make_shared<Item>();
    item->node.folder = folder;
    item->node.id = nextId_++;
    item->pathSize = pathSize;
    item->parent = parent;
    stored_ += pathSize;
    Item& made = *item;
    // try_emplace leaves an existing entry alone, so the old subtree can still be taken off the
    // total before the assignment below lets go of it.
    auto [it, added] = parent->children.try_emplace(std::string(name));
    if (!added)
        release(*it->second);
    it->second = std::move(item);
    return made;
}

// Takes a whole subtree off the total but detaches nothing, so it has to run once per removal, and
// before the item is erased or overwritten.
void MemoryFileSystem::release(const Item& item)
{
    stored_ -= item.pathSize + item.node.data.size();
    for (const auto& [name, child] : item.children)
        release(*child);
}

// Turns a borrowed item into an owning pointer. This works because items are made with
// make_shared; one owned by no shared pointer would make shared_from_this throw.
MemoryFileSystem::ItemPointer MemoryFileSystem::shared(const Item& item) const
{
    return std::const_pointer_cast<Item>(item.shared_from_this());
}

// Sets up test content and makes the missing folders on the way. A file standing where a folder is
// needed is replaced by one, and so is whatever stands at the last name, even a full folder.
MemoryFileSystem::Item& MemoryFileSystem::place(const std::string& path, bool folder)
{
    ItemPointer parent = root_;
    std::string_view rest = path;
    for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
        const std::string_view name = rest.substr(0, slash);
        auto it = parent->children.find(name);
        if (it == parent->children.end() || !it->second->node.folder) {
            // The size runs from the start of the path to the end of this part: for "a/b/c",
            // folder "a" counts 1 and "b" counts 3.
            attach(parent, name, static_cast<std::size_t>(name.end() - path.data()), true);
            // attach returns a plain reference, so the entry is looked up again for the owning
            // pointer that the next step needs.
            it = parent->children.find(name);
        }
        parent = it->second;
    }
    return attach(parent, rest, path.size(), folder);
}

void MemoryFileSystem::addFolder(const std::string& path) { place(path, true); }

void MemoryFileSystem::addFile(const std::string& path, std::vector<std::uint8_t> data)
{
    Item& item = place(path, false);
    // attach counted the path alone, so the contents are added here, before the move empties data.
    // The size limit doesn't hold for this call, so the total may pass it.
    stored_ += data.size();
    item.node.data = std::move(data);
}

const MemoryFileSystem::Node* MemoryFileSystem::find(std::string_view path) const
{
    const Item* item = lookUp(path);
    return item ? &item->node : nullptr;
}

// Moves the bytes out and leaves an empty file at the name; a missing path gives an empty vector,
// the same as an empty file does.
std::vector<std::uint8_t> MemoryFileSystem::takeContents(std::string_view path)
{
    Item* item = lookUp(path);
    if (!item)
        return {};
    stored_ -= item->node.data.size();
    return std::exchange(item->node.data, {});
}

// Changes a file behind the back of its open handles, whose positions stay put. Writing 2 bytes at
// offset 6 of a 4-byte file grows it to 8, with zeros at 4 and 5. A missing path or a folder is
// left alone.
void MemoryFileSystem::writeAt(std::string_view path, std::size_t offset, std::span<const std::uint8_t> bytes)
{
    Item* item = lookUp(path);
    if (!item || item->node.folder)
        return;
    auto& data = item->node.data;
    const std::size_t before = data.size();
    if (data.size() < offset + bytes.size())
        data.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
    stored_ += data.size() - before;
    // The count rises even when the same bytes are written again, so a change shows in describe by
    // more than the size.
    ++item->modified;
}

// Goes in name order, each folder before what it holds. Files have no children, so the recursion
// ends there without a test of the kind.
void MemoryFileSystem::visit(const Item& folder, const std::string& prefix,
                             const std::function<void(const std::string&, const Node&)>& visitor) const
{
    for (const auto& [name, child] : folder.children) {
        const std::string path = prefix + name;
        visitor(path, child->node);
        visit(*child, path + "/", visitor);
    }
}

// Paths given to the visitor are relative to the folder: visiting "a" reports "a/b/c" as "b/c".
// The folder itself isn't reported, and a missing one reports nothing.
void MemoryFileSystem::visit(const std::string& folder,
                             const std::function<void(const std::string&, const Node&)>& visitor) const
{
    if (const Item* item = lookUp(folder))
        visit(*item, {}, visitor);
}

namespace {

// Compares names, kinds and contents below the two items; ids and modification times are left out,
// as they differ between trees built separately. The maps are sorted, so the order in which
// entries were added doesn't matter.
template <typename Item>
bool sameItems(const Item& a, const Item& b)
{
    return std::ranges::equal(a.children, b.children, [](const auto& x, const auto& y) {
        return x.first == y.first && x.second->node.folder == y.second->node.folder &&
               x.second->node.data == y.second->node.data && sameItems(*x.second, *y.second);
    });
}

}  // namespace

// A folder missing on either side makes the answer false, even if it is missing on both.
bool MemoryFileSystem::sameTree(const std::string& folder, const MemoryFileSystem& other) const
{
    const Item* mine = lookUp(folder);
    const Item* theirs = other.lookUp(folder);
    return mine && theirs && sameItems(*mine, *theirs);
}

// A snapshot by copy, with ids, so that two of them taken around a run show replaced files as well
// as changed ones.
MemoryFileSystem::Nodes MemoryFileSystem::nodes() const
{
    Nodes all;
    const auto add = [&all](const std::string& path, const Node& node) { all[path] = node; };
    for (const auto& [name, child] : root_->children) {
        // The "." entry is there from the start and is left out, but what was put inside it is
        // listed under "./".
        if (name != ".")
            all[name] = child->node;
        visit(*child, name + "/", add);
    }
    // Files still being replaced hang from no folder, so the walk above misses them. They are
    // added under their handle numbers, which makes a replacement that was neither committed nor
    // abandoned show up.
    for (const auto& [file, item] : pending_)
        all["\x01pending/" + std::to_string(file)] = item->node;
    return all;
}

MemoryFileSystem::Nodes MemoryFileSystem::tree(const std::string& folder) const
{
    Nodes below;
    visit(folder, [&below](const std::string& path, const Node& node) {
        Node& copy = below[path] = node;
        // Ids follow the order of creation, so they are cleared to let trees made in different
        // ways compare equal.
        copy.id = 0;
    });
    return below;
}

// Folders, files and listings draw from the same counter, so a number is not given out twice, even
// across the tables. mostFolders_ keeps the highest count open at one time, which closing doesn't
// lower.
Handle MemoryFileSystem::openFolderHandle(ItemPointer folder)
{
    folders_[nextHandle_] = std::move(folder);
    mostFolders_ = std::max(mostFolders_, folders_.size());
    return nextHandle_++;
}

Handle MemoryFileSystem::openFile(ItemPointer item, std::string target)
{
    files_[nextHandle_] = {std::move(item), 0, std::move(target)};
    return nextHandle_++;
}

// A name already taken is reported as exists before the limits are looked at, so a full store
// still answers exists for it. The path itself takes room: its length must fit under sizeLimit.
FolderStatus MemoryFileSystem::makeFolder(const char* path)
{
    std::string_view name;
    Item* parent = parentOf(path, name);
    if (parent && parent->children.count(name))
        return FolderStatus::exists;
    const std::size_t size = std::strlen(path);
    if (!parent || size > pathLimit || stored_ + size > sizeLimit)
        return FolderStatus::failed;
    attach(shared(*parent), name, size, true);
    return FolderStatus::created;
}

Handle MemoryFileSystem::openRead(const char* path, OpenMode)
{
    const Item* item = lookUp(path);
    if (!item || item->node.folder)
        return noHandle;
    return openFile(shared(*item));
}

// With the name free, the file appears in the folder at once and state stays noHandle. With a file
// there, the new contents are gathered apart and state is set, and that value later tells
// finishFileIn and abandonFileIn which of the two ways was taken. A folder at the name, or the
// very file that keep identifies, is refused.
Handle MemoryFileSystem::createFileIn(Handle folder, const char* name, const char* path, const FileIdentity& keep,
                                      Handle& state)
{
    state = noHandle;
    const auto parent = folders_.find(folder);
    const std::size_t size = std::strlen(path);
    if (parent == folders_.end() || size > pathLimit)
        return noHandle;
    auto& children = parent->second->children;
    auto it = children.find(std::string_view(name));
    if (it != children.end() && (it->second->node.folder || keep.sameAs({0, it->second->node.id, true})))
        return noHandle;
    if (it == children.end()) {
        attach(parent->second, name, size, false);
        return openFile(children.find(std::string_view(name))->second);
    }
    // A file stands there: the new one is written apart and takes the name when
    // finished, as a container does.
    FileIdentity replaced;
    const Handle file = startReplacement(path, replaced, state);
    // Set after the call because startReplacement resets state to noHandle, which would make the
    // finishing step close the file without giving it the name.
    state = file == noHandle ? noHandle : replacingFile;
    return file;
}

CommitStatus MemoryFileSystem::finishFileIn(Handle file, Handle state)
{
    if (state == noHandle)
        return close(file) ? CommitStatus::done : CommitStatus::failed;
    return commitReplacement(file, state);
}

// A file made directly is just closed and stays in its folder with what was written so far; a
// replacement disappears and leaves the old file as it was.
void MemoryFileSystem::abandonFileIn(Handle file, Handle state)
{
    if (state == noHandle)
        close(file);
    else
        abandonReplacement(file, state);
}

void MemoryFileSystem::removeFileIn(Handle folder, const char* name, const char*)
{
    Item* parent = folderAt(folder);
    if (!parent)
        return;
    const auto it = parent->children.find(std::string_view(name));
    if (it != parent->children.end() && !it->second->node.folder) {
        // The item may be destroyed by the erase, so its sizes come off first. Handles open on it
        // keep their own share and can go on reading.
        release(*it->second);
        parent->children.erase(it);
    }
}

// Gives files and folders alike the identity form used throughout: 0, the item's id, true. A
// missing name or unknown folder gives a default identity.
FileIdentity MemoryFileSystem::identityIn(Handle folder, const char* name, const char*)
{
    const Item* parent = folderAt(folder);
    if (!parent)
        return {};
    auto it = parent->children.find(std::string_view(name));
    return it == parent->children.end() ? FileIdentity{} : FileIdentity{0, it->second->node.id, true};
}

// A container being written is an entry no folder lists, until it takes its name.
Handle MemoryFileSystem::startReplacement(const char* path, FileIdentity& replaced, Handle& state)
{
    state = noHandle;  // what it needs stays with the open file
    replaced = {};
    const Item* existing = lookUp(path);
    // A folder at the name leaves replaced empty; the writing may still start, and the commit then
    // answers nameTaken.
    if (existing && !existing->node.folder)
        replaced = {0, existing->node.id, true};
    std::string_view name;
    const std::size_t size = std::strlen(path);
    if (size > pathLimit || !parentOf(path, name))
        return noHandle;
    auto item = std::make_shared<Item>();
    item->node.id = nextId_++;
    item->pathSize = size;
    stored_ += size;
    // The key has to equal the handle that openFile is about to hand out, so this comes before
    // that call moves the counter on. Commit and abandon erase both tables by this one number.
    pending_[nextHandle_] = item;
    const Handle file = openFile(std::move(item), path);
    files_.at(file).replacing = replaced.node;
    return file;
}

// Only over the file that stood at the name at the start, or where nothing stands.
CommitStatus MemoryFileSystem::commitReplacement(Handle file, Handle)
{
    // A copy, because the table entry is erased next; its pointer keeps the item and its bytes
    // alive until they are placed.
    const OpenFile open = files_.at(file);
    files_.erase(file);
    pending_.erase(file);
    // The pending item leaves the total here and is counted again once placed. With a 5-byte path,
    // 10 old bytes and 4 new ones, the total goes from 24 to 15 here, to 5 after attach drops the
    // old file, and to 9 with the new contents. On the failing returns below, the written bytes
    // are simply dropped.
    release(*open.item);
    std::string_view name;
    Item* parent = parentOf(open.target, name);
    if (!parent)
        return CommitStatus::failed;
    auto it = parent->children.find(name);
    if (it != parent->children.end() && (it->second->node.folder || it->second->node.id != open.replacing))
        return CommitStatus::nameTaken;
    Item& placed = attach(shared(*parent), name, open.target.size(), false);
    // Keeps the id the file had while being written, so an identity taken from the open handle
    // still matches afterwards.
    placed.node.id = open.item->node.id;
    stored_ += open.item->node.data.size();
    placed.node.data = std::move(open.item->node.data);
    return CommitStatus::done;
}

void MemoryFileSystem::abandonReplacement(Handle file, Handle)
{
    release(*files_.at(file).item);
    pending_.erase(file);
    files_.erase(file);
}

// Claims a name only if nothing at all stands there, and hands back the identity that giveNameBack
// needs to undo it.
Handle MemoryFileSystem::takeName(const char* path, FileIdentity& made)
{
    made = {};
    std::string_view name;
    Item* parent = parentOf(path, name);
    const std::size_t size = std::strlen(path);
    if (!parent || parent->children.count(name) || size > pathLimit || stored_ + size > sizeLimit)
        return noHandle;
    Item& item = attach(shared(*parent), name, size, false);
    made = {0, item.node.id, true};
    return openFile(shared(item));
}

// Removes the file only while the name still leads to the one that was made; a file put there
// since has another id and stays. The handle from takeName is closed separately.
void MemoryFileSystem::giveNameBack(const char* path, const FileIdentity& made)
{
    std::string_view name;
    if (Item* parent = parentOf(path, name)) {
        const auto it = parent->children.find(name);
        if (it != parent->children.end() && !it->second->node.folder &&
            made.sameAs({0, it->second->node.id, true})) {
            release(*it->second);
            parent->children.erase(it);
        }
    }
}

EnterStatus MemoryFileSystem::openFolder(const char* path, Handle& folder)
{
    const Item* item = lookUp(path);
    if (!item)
        return EnterStatus::refused;
    if (!item->node.folder)
        return EnterStatus::notFolder;
    folder = openFolderHandle(shared(*item));
    return EnterStatus::entered;
}

// The name is made in the open folder, wherever that now stands; path serves only for the length
// limits.
FolderStatus MemoryFileSystem::makeFolderIn(Handle parent, const char* name, const char* path)
{
    const auto it = folders_.find(parent);
    if (it == folders_.end())
        return FolderStatus::failed;
    if (it->second->children.count(std::string_view(name)))
        return FolderStatus::exists;
    const std::size_t size = std::strlen(path);
    if (size > pathLimit || stored_ + size > sizeLimit)
        return FolderStatus::failed;
    attach(it->second, name, size, true);
    return FolderStatus::created;
}

EnterStatus MemoryFileSystem::enterFolder(Handle parent, const char* name, const char*, Handle& folder)
{
    const Item* item = folderAt(parent);
    if (!item)
        return EnterStatus::refused;
    auto it = item->children.find(std::string_view(name));
    if (it == item->children.end())
        return EnterStatus::refused;
    if (!it->second->node.folder)
        return EnterStatus::notFolder;
    folder = openFolderHandle(it->second);
    return EnterStatus::entered;
}

Handle MemoryFileSystem::openParent(Handle child)
{
    // Empty for the root, which has no parent, and for a folder whose parent has since been freed.
    ItemPointer parent = folders_.at(child)->parent.lock();
    if (!parent)
        return noHandle;
    return openFolderHandle(std::move(parent));
}

FileIdentity MemoryFileSystem::folderIdentity(Handle folder)
{
    const Item* item = folderAt(folder);
    return item ? FileIdentity{0, item->node.id, true} : FileIdentity{};
}

void MemoryFileSystem::closeFolder(Handle folder) { folders_.erase(folder); }

// Looks in the folder that the listing holds, not along the path, so it opens the listed folder's
// file even if the path now leads elsewhere.
Handle MemoryFileSystem::openListed(Handle listing, const char* name, const char*)
{
    const Item& folder = *listings_.at(listing).folder;
    auto it = folder.children.find(std::string_view(name));
    if (it == folder.children.end() || it->second->node.folder)
        return noHandle;
    return openFile(it->second);
}

// True only if the path still leads to the folder that was listed; one made anew under the same
// name has a different id.
bool MemoryFileSystem::resumeListing(Handle listing, const char* path)
{
    const Item* item = lookUp(path);
    return item && item->node.folder && item->node.id == listings_.at(listing).id;
}

bool MemoryFileSystem::describe(Handle file, FileInfo& info)
{
    auto it = files_.find(file);
    if (it == files_.end())
        return false;
    const Node& node = it->second.item->node;
    info.kind = EntryKind::file;
    info.size = node.data.size();
    info.id = {0, node.id, true};
    info.modified = it->second.item->modified;
    return true;
}

std::size_t MemoryFileSystem::read(Handle file, void* data, std::size_t size)
{
    OpenFile& open = files_.at(file);
    const auto& bytes = open.item->node.data;
    // The inner min keeps the subtraction from wrapping when the position is past the end: at
    // position 12 of 10 bytes, 10 - 10 leaves 0 to read. That can happen when the contents were
    // cut through another handle or taken out.
    const std::size_t n = std::min(size, bytes.size() - std::min(open.position, bytes.size()));
    if (n)
        std::memcpy(data, bytes.data() + open.position, n);
    open.position += n;
    return n;
}

// Leaves the handle's position alone, so it can be mixed with read. At or past the end it gives 0.
std::size_t MemoryFileSystem::readAt(Handle file, std::uint64_t offset, void* data, std::size_t size)
{
    const auto& bytes = files_.at(file).item->node.data;
    if (offset >= bytes.size())
        return 0;
    const std::size_t n = std::min<std::size_t>(size, bytes.size() - static_cast<std::size_t>(offset));
    std::memcpy(data, bytes.data() + offset, n);
    return n;
}

FileSystem::CopyOutcome MemoryFileSystem::copyRange(Handle from, std::uint64_t fromOffset, Handle to, std::size_t size)
{
    OpenFile& source = files_.at(from);
    const auto& bytes = source.item->node.data;
    const std::uint64_t start = fromOffset == atPosition ? source.position : fromOffset;
    const std::size_t n = start >= bytes.size() ? 0 : std::min<std::size_t>(size, bytes.size() - static_cast<std::size_t>(start));
    // Copied out first, since both handles may be on the same item, and write could then
    // reallocate the very vector being read.
    const std::vector<std::uint8_t> part(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(start + n));
    const std::size_t moved = write(to, part.data(), part.size());
    // Moves on by what was stored, not by what was asked, so after a short write the next copy
    // starts at the first byte left behind.
    if (fromOffset == atPosition)
        source.position += moved;
    return {moved, false};
}

// Only ever shortens; a larger size leaves the contents alone and still succeeds. Cutting 10 bytes
// to 5 with the position at 8 takes 5 off the total and pulls the position back to 5.
bool MemoryFileSystem::truncate(Handle file, std::uint64_t size)
{
    OpenFile& open = files_.at(file);
    auto& bytes = open.item->node.data;
    if (size < bytes.size()) {
        stored_ -= bytes.size() - static_cast<std::size_t>(size);
        bytes.resize(static_cast<std::size_t>(size));
        ++open.item->modified;
    }
    open.position = std::min<std::size_t>(open.position, bytes.size());
    return true;
}

// Stores what fits under sizeLimit and returns that count, so a full store shows as a short write
// or 0.
std::size_t MemoryFileSystem::write(Handle file, const void* data, std::size_t size)
{
    OpenFile& open = files_.at(file);
    auto& bytes = open.item->node.data;
    // The min keeps this at 0 when test content has already pushed the total past the limit, where
    // a plain subtraction would wrap to a huge number.
    const std::size_t room = sizeLimit - std::min(sizeLimit, stored_);
    const std::size_t n = std::min(size, room);
    const std::size_t before = bytes.size();
    const auto* from = static_cast<const std::uint8_t*>(data);
    // Over what is there, then past its end, never filling first what is then written.
    const std::size_t over = std::min(n, bytes.size() - std::min(open.position, bytes.size()));
    if (over)
        std::memcpy(bytes.data() + open.position, from, over);
    if (n > over) {
        // A position past the end leaves a gap, filled with zeros so that the new bytes land where
        // the position says.
        if (open.position > bytes.size())
            bytes.resize(open.position);
        bytes.insert(bytes.end(), from + over, from + n);
    }
    stored_ += bytes.size() - before;
    open.position += n;
    if (n)
        ++open.item->modified;
    return n;
}

bool MemoryFileSystem::rewind(Handle file)
{
    files_.at(file).position = 0;
    return true;
}

// The item stays in the tree; a second close of the same handle finds nothing and gives false.
bool MemoryFileSystem::close(Handle file) { return files_.erase(file) == 1; }

// Takes the names as they are now, in sorted order, so entries added later aren't listed and
// changes to the folder can't upset the walk.
ListStatus MemoryFileSystem::openListing(const char* path, Handle& listing)
{
    const Item* item = lookUp(path);
    if (!item)
        return ListStatus::missing;
    if (!item->node.folder)
        return ListStatus::failed;
    OpenListing open;
    open.folder = shared(*item);
    open.id = item->node.id;
    open.names.reserve(item->children.size());
    for (const auto& [name, child] : item->children)
        open.names.push_back(name);
    listings_[nextHandle_] = std::move(open);
    listing = nextHandle_++;
    return ListStatus::opened;
}

FileIdentity MemoryFileSystem::listingIdentity(Handle listing) { return {0, listings_.at(listing).id, true}; }

bool MemoryFileSystem::nextEntry(Handle listing, ListedEntry& entry)
{
    OpenListing& open = listings_.at(listing);
    for (; open.next < open.names.size(); ++open.next) {
        auto it = open.folder->children.find(open.names[open.next]);
        if (it == open.folder->children.end())
            continue;  // gone since the listing began
        const Node& node = it->second->node;
        // The step has to be taken here, since returning skips the loop's own increment and the
        // same entry would come up again. Kind and id are read now, so a name replaced since the
        // start is reported as what stands there today.
        entry.name = open.names[open.next++];
        entry.shortName = {};
        entry.kind = node.folder ? EntryKind::folder : EntryKind::file;
        entry.id = {0, node.id, true};
        return true;
    }
    return false;
}

void MemoryFileSystem::closeListing(Handle listing) { listings_.erase(listing); }

// Counts each operation and fails just the one whose number equals failAt_, so a test can repeat a
// run with failAt_ raised by one to reach every point of failure. struck_ tells about the latest
// operation alone, while fault_ keeps the details of the one that failed.
bool FaultyFileSystem::strikes(Operation operation, const std::string& path, bool writable, int opening)
{
    struck_ = ++count_ == failAt_;
    if (struck_)
        fault_ = Fault{operation, path, writable, opening};
    return struck_;
}

// Needs the handle to be recorded in open_, or at() throws; so callers ask this before they erase
// the handle.
bool FaultyFileSystem::strikes(Operation operation, Handle file)
{
    const Opened& opened = open_.at(file);
    return strikes(operation, opened.path, opened.writable, opened.opening);
}

FolderStatus FaultyFileSystem::makeFolder(const char* path)
{
    return strikes(Operation::makeFolder, path, false, 0) ? FolderStatus::failed : inner_.makeFolder(path);
}

// Records the details under which later faults on the handle are reported; a failed opening has no
// handle and records nothing.
Handle FaultyFileSystem::opened(Handle file, const char* path, bool writable, int opening)
{
    if (file != noHandle)
        open_[file] = {path, writable, opening};
    return file;
}

Handle FaultyFileSystem::openRead(const char* path, OpenMode mode)
{
    // Attempts are numbered per path, failed ones included, which tells a second opening of the
    // same file from the first.
    const int opening = ++openings_[path];
    if (strikes(Operation::openRead, path, false, opening))
        return noHandle;
    return opened(inner_.openRead(path, mode), path, false, opening);
}

Handle FaultyFileSystem::openListed(Handle listing, const char* name, const char* path)
{
    const int opening = ++openings_[path];
    if (strikes(Operation::openRead, path, false, opening))
        return noHandle;
    return opened(inner_.openListed(listing, name, path), path, false, opening);
}

Handle FaultyFileSystem::createFileIn(Handle folder, const char* name, const char* path, const FileIdentity& keep,
                                      Handle& state)
{
    // A struck call doesn't reach the inner file system, so the state is cleared here.
    state = noHandle;
    const int opening = ++openings_[path];
    if (strikes(Operation::createFile, path, true, opening))
        return noHandle;
    return opened(inner_.createFileIn(folder, name, path, keep, state), path, true, opening);
}

CommitStatus FaultyFileSystem::finishFileIn(Handle file, Handle state)
{
    // A close, as far as faults go: where the last bytes are stored.
    const bool struck = strikes(Operation::close, file);
    open_.erase(file);
    if (struck) {
        // The inner file has to be let go even so, or it would stay open, and pending if it was a
        // replacement.
        inner_.abandonFileIn(file, state);
        return CommitStatus::failed;
    }
    return inner_.finishFileIn(file, state);
}

void FaultyFileSystem::abandonFileIn(Handle file, Handle state)
{
    open_.erase(file);
    inner_.abandonFileIn(file, state);
}

Handle FaultyFileSystem::startReplacement(const char* path, FileIdentity& replaced, Handle& state)
{
    const int opening = ++openings_[path];
    if (strikes(Operation::createFile, path, true, opening))
        return noHandle;
    return opened(inner_.startReplacement(path, replaced, state), path, true, opening);
}

CommitStatus FaultyFileSystem::commitReplacement(Handle file, Handle state)
{
    const bool struck = strikes(Operation::commit, file);
    open_.erase(file);
    if (struck) {
        inner_.abandonReplacement(file, state);
        return CommitStatus::failed;
    }
    return inner_.commitReplacement(file, state);
}

void FaultyFileSystem::abandonReplacement(Handle file, Handle state)
{
    open_.erase(file);
    inner_.abandonReplacement(file, state);
}

EnterStatus FaultyFileSystem::openFolder(const char* path, Handle& folder)
{
    return strikes(Operation::openFolder, path, false, 0) ? EnterStatus::refused : inner_.openFolder(path, folder);
}

FolderStatus FaultyFileSystem::makeFolderIn(Handle parent, const char* name, const char* path)
{
    return strikes(Operation::makeFolder, path, false, 0) ? FolderStatus::failed
                                                          : inner_.makeFolderIn(parent, name, path);
}

EnterStatus FaultyFileSystem::enterFolder(Handle parent, const char* name, const char* path, Handle& folder)
{
    return strikes(Operation::openFolder, path, false, 0) ? EnterStatus::refused
                                                          : inner_.enterFolder(parent, name, path, folder);
}

Handle FaultyFileSystem::openParent(Handle child)
{
    // Only the child's handle is known here, so the fault is noted under ".." in place of a real
    // path.
    return strikes(Operation::openFolder, "..", false, 0) ? noHandle : inner_.openParent(child);
}

bool FaultyFileSystem::resumeListing(Handle listing, const char* path)
{
    // Taking a folder back can fail as opening it can.
    return !strikes(Operation::openListing, path, false, 0) && inner_.resumeListing(listing, path);
}

std::size_t FaultyFileSystem::read(Handle file, void* data, std::size_t size)
{
    return strikes(Operation::read, file) ? 0 : inner_.read(file, data, size);
}

std::size_t FaultyFileSystem::readAt(Handle file, std::uint64_t offset, void* data, std::size_t size)
{
    return strikes(Operation::read, file) ? 0 : inner_.readAt(file, offset, data, size);
}

FileSystem::CopyOutcome FaultyFileSystem::copyRange(Handle from, std::uint64_t fromOffset, Handle to, std::size_t size)
{
    // A failing copy stops partway, as a read or a write that fails would.
    if (strikes(Operation::copy, to))
        return inner_.copyRange(from, fromOffset, to, size / 2);
    return inner_.copyRange(from, fromOffset, to, size);
}

bool FaultyFileSystem::truncate(Handle file, std::uint64_t size)
{
    return !strikes(Operation::write, file) && inner_.truncate(file, size);
}

std::size_t FaultyFileSystem::write(Handle file, const void* data, std::size_t size)
{
    // A failing write may still have stored part of what it was given.
    return strikes(Operation::write, file) ? inner_.write(file, data, size / 2) : inner_.write(file, data, size);
}

bool FaultyFileSystem::rewind(Handle file) { return !strikes(Operation::rewind, file) && inner_.rewind(file); }

bool FaultyFileSystem::close(Handle file)
{
    const bool struck = strikes(Operation::close, file);
    open_.erase(file);
    // The handle is released either way, as a real close releases it.
    return inner_.close(file) && !struck;
}

ListStatus FaultyFileSystem::openListing(const char* path, Handle& listing)
{
    return strikes(Operation::openListing, path, false, 0) ? ListStatus::failed : inner_.openListing(path, listing);
}

namespace {

// Appends what it is given to a string owned elsewhere, which must outlive it. Without lines it
// says that output is discarded, yet still keeps whatever is written.
class Kept final : public Output {
public:
    Kept(std::string& text, bool lines) : text_(text), lines_(lines) {}
    void write(std::string_view text) override { text_ += text; }
    bool discards() const override { return !lines_; }

private:
    std::string& text_;
    bool lines_;
};

}  // namespace

// True when the last "error: " starts a line and the line just before it carries a "kel-x: "
// message. In "kel-x: no such file\nerror: " the newline is at 19 and "error: " at 20, so it
// holds; another line in between would make it false.
bool ProgramRun::saidWhat() const
{
    const std::size_t closing = console.rfind("error: ");
    const std::size_t detail = console.rfind("kel-x: ", closing);
    return closing != std::string::npos && detail != std::string::npos &&
           console.find('\n', detail) + 1 == closing;
}

ProgramRun runProgram(FileSystem& fs, const char* command, const char* argument, std::span<std::uint8_t> buffer,
                      unsigned threads, bool lines)
{
    ProgramRun run;
    // Both sinks write straight into run, so its texts are complete as soon as the command
    // returns.
    Kept console(run.console, lines);
    Kept listing(run.listing, lines);
    const char* const argv[] = {"kel-x", command, argument};
    run.status = runCommandLine(3, argv, {console, listing}, Platform{fs, buffer, threads});
    return run;
}

}  // namespace kelx::test
