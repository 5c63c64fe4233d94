#include "tests/memory_fs.h"

#include <algorithm>
#include <cstring>

namespace kelx::test {

namespace {

std::string_view parentOf(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

void MemoryFileSystem::addFolder(const std::string& path)
{
    auto [it, added] = nodes_.try_emplace(path);
    Node& node = it->second;
    stored_ += (added ? path.size() : 0) - node.data.size();
    node.data.clear();
    node.folder = true;
    node.id = nextId_++;
}

void MemoryFileSystem::addFile(const std::string& path, std::vector<std::uint8_t> data)
{
    auto [it, added] = nodes_.try_emplace(path);
    Node& node = it->second;
    stored_ += (added ? path.size() : 0) + data.size() - node.data.size();
    node.folder = false;
    node.data = std::move(data);
    node.id = nextId_++;
}

void MemoryFileSystem::erase(Nodes::iterator it)
{
    stored_ -= it->first.size() + it->second.data.size();
    nodes_.erase(it);
}

std::map<std::string, MemoryFileSystem::Node> MemoryFileSystem::tree(const std::string& folder) const
{
    std::map<std::string, Node> below;
    const std::string prefix = folder + "/";
    for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.starts_with(prefix); ++it) {
        Node node = it->second;
        node.id = 0;
        below.emplace(it->first.substr(prefix.size()), std::move(node));
    }
    return below;
}

bool MemoryFileSystem::parentIsFolder(const std::string& path) const
{
    const std::string_view parent = parentOf(path);
    if (parent.empty() || parent == ".")
        return true;  // the working folder
    auto it = nodes_.find(parent);
    return it != nodes_.end() && it->second.folder;
}

std::size_t MemoryFileSystem::stored() const { return stored_; }

FolderStatus MemoryFileSystem::makeFolder(const char* path)
{
    const std::string name = path;
    if (nodes_.count(name))
        return FolderStatus::exists;
    if (name.size() > pathLimit || !parentIsFolder(name) || stored() + name.size() > sizeLimit)
        return FolderStatus::failed;
    addFolder(name);
    return FolderStatus::created;
}

Handle MemoryFileSystem::openRead(const char* path, OpenMode)
{
    auto it = nodes_.find(std::string_view(path));
    if (it == nodes_.end() || it->second.folder)
        return noHandle;
    files_[nextHandle_] = {path, 0, {}};
    return nextHandle_++;
}

Handle MemoryFileSystem::createFileIn(Handle folder, const char*, const char* path, const FileIdentity& keep)
{
    const std::string name = path;
    auto it = nodes_.find(name);
    if (!folders_.count(folder) || (it != nodes_.end() && (it->second.folder || keep.sameAs({0, it->second.id, true}))))
        return noHandle;
    if (name.size() > pathLimit || !parentIsFolder(name))
        return noHandle;
    if (it == nodes_.end()) {
        addFile(name, {});
    } else {
        stored_ -= it->second.data.size();
        it->second.data.clear();
    }
    files_[nextHandle_] = {name, 0, {}};
    return nextHandle_++;
}

FileIdentity MemoryFileSystem::identityIn(Handle, const char*, const char* path)
{
    auto it = nodes_.find(std::string_view(path));
    return it == nodes_.end() ? FileIdentity{} : FileIdentity{0, it->second.id, true};
}

// A container being written is a node no folder lists, until it takes its name.
Handle MemoryFileSystem::startReplacement(const char* path, FileIdentity& replaced, Handle& state)
{
    state = noHandle;  // what it needs stays with the open file
    const std::string target = path;
    replaced = {};
    auto it = nodes_.find(target);
    if (it != nodes_.end() && !it->second.folder)
        replaced = {0, it->second.id, true};
    if (target.size() > pathLimit || !parentIsFolder(target))
        return noHandle;
    const std::string pending = "\x01pending/" + std::to_string(nextHandle_);
    addFile(pending, {});
    files_[nextHandle_] = {pending, 0, target};
    return nextHandle_++;
}

bool MemoryFileSystem::commitReplacement(Handle file, Handle)
{
    const OpenFile open = files_.at(file);
    files_.erase(file);
    auto pending = nodes_.find(open.path);
    Node node = std::move(pending->second);
    erase(pending);
    auto it = nodes_.find(open.target);
    if (it != nodes_.end() && it->second.folder)
        return false;
    if (it != nodes_.end())
        erase(it);
    const std::uint64_t id = node.id;
    addFile(open.target, std::move(node.data));
    nodes_.at(open.target).id = id;
    return true;
}

void MemoryFileSystem::abandonReplacement(Handle file, Handle)
{
    erase(nodes_.find(files_.at(file).path));
    files_.erase(file);
}

EnterStatus MemoryFileSystem::openFolder(const char* path, Handle& folder)
{
    auto it = nodes_.find(std::string_view(path));
    if (it == nodes_.end())
        return EnterStatus::refused;
    if (!it->second.folder)
        return EnterStatus::notFolder;
    folders_[nextHandle_] = path;
    folder = nextHandle_++;
    return EnterStatus::entered;
}

FolderStatus MemoryFileSystem::makeFolderIn(Handle parent, const char*, const char* path)
{
    return folders_.count(parent) ? makeFolder(path) : FolderStatus::failed;
}

EnterStatus MemoryFileSystem::enterFolder(Handle parent, const char*, const char* path, Handle& folder)
{
    return folders_.count(parent) ? openFolder(path, folder) : EnterStatus::refused;
}

Handle MemoryFileSystem::openParent(Handle child)
{
    Handle parent = noHandle;
    const std::string path(parentOf(folders_.at(child)));
    return openFolder(path.c_str(), parent) == EnterStatus::entered ? parent : noHandle;
}

FileIdentity MemoryFileSystem::folderIdentity(Handle folder)
{
    auto it = nodes_.find(std::string_view(folders_.at(folder)));
    return it == nodes_.end() ? FileIdentity{} : FileIdentity{0, it->second.id, true};
}

void MemoryFileSystem::closeFolder(Handle folder) { folders_.erase(folder); }

Handle MemoryFileSystem::openListed(Handle, const char*, const char* path) { return openRead(path, OpenMode::guard); }

bool MemoryFileSystem::resumeListing(Handle listing, const char* path)
{
    auto it = nodes_.find(std::string_view(path));
    return it != nodes_.end() && it->second.folder && it->second.id == listings_.at(listing).id;
}

bool MemoryFileSystem::describe(Handle file, FileInfo& info)
{
    auto it = files_.find(file);
    if (it == files_.end())
        return false;
    const Node& node = nodes_.at(it->second.path);
    info.kind = EntryKind::file;
    info.size = node.data.size();
    info.id = {0, node.id, true};
    return true;
}

std::size_t MemoryFileSystem::read(Handle file, void* data, std::size_t size)
{
    OpenFile& open = files_.at(file);
    const auto& bytes = nodes_.at(open.path).data;
    const std::size_t n = std::min(size, bytes.size() - std::min(open.position, bytes.size()));
    if (n)
        std::memcpy(data, bytes.data() + open.position, n);
    open.position += n;
    return n;
}

std::size_t MemoryFileSystem::readAt(Handle file, std::uint64_t offset, void* data, std::size_t size)
{
    const auto& bytes = nodes_.at(files_.at(file).path).data;
    if (offset >= bytes.size())
        return 0;
    const std::size_t n = std::min<std::size_t>(size, bytes.size() - static_cast<std::size_t>(offset));
    std::memcpy(data, bytes.data() + offset, n);
    return n;
}

FileSystem::CopyOutcome MemoryFileSystem::copyRange(Handle from, std::uint64_t fromOffset, Handle to, std::size_t size)
{
    OpenFile& source = files_.at(from);
    const auto& bytes = nodes_.at(source.path).data;
    const std::uint64_t start = fromOffset == atPosition ? source.position : fromOffset;
    const std::size_t n = start >= bytes.size() ? 0 : std::min<std::size_t>(size, bytes.size() - static_cast<std::size_t>(start));
    const std::vector<std::uint8_t> part(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(start + n));
    const std::size_t moved = write(to, part.data(), part.size());
    if (fromOffset == atPosition)
        source.position += moved;
    return {moved, false};
}

bool MemoryFileSystem::truncate(Handle file, std::uint64_t size)
{
    auto& bytes = nodes_.at(files_.at(file).path).data;
    if (size < bytes.size()) {
        stored_ -= bytes.size() - static_cast<std::size_t>(size);
        bytes.resize(static_cast<std::size_t>(size));
    }
    files_.at(file).position = std::min<std::size_t>(files_.at(file).position, bytes.size());
    return true;
}

std::size_t MemoryFileSystem::write(Handle file, const void* data, std::size_t size)
{
    OpenFile& open = files_.at(file);
    auto& bytes = nodes_.at(open.path).data;
    const std::size_t room = sizeLimit - std::min(sizeLimit, stored());
    const std::size_t n = std::min(size, room);
    if (bytes.size() < open.position + n) {
        stored_ += open.position + n - bytes.size();
        bytes.resize(open.position + n);
    }
    if (n)
        std::memcpy(bytes.data() + open.position, data, n);
    open.position += n;
    return n;
}

bool MemoryFileSystem::rewind(Handle file)
{
    files_.at(file).position = 0;
    return true;
}

bool MemoryFileSystem::close(Handle file) { return files_.erase(file) == 1; }

ListStatus MemoryFileSystem::openListing(const char* path, Handle& listing)
{
    const std::string name = path;
    auto it = nodes_.find(name);
    if (it == nodes_.end())
        return ListStatus::missing;
    if (!it->second.folder)
        return ListStatus::failed;
    OpenListing open;
    open.id = it->second.id;
    const std::string prefix = name + "/";
    for (auto child = nodes_.lower_bound(prefix); child != nodes_.end() && child->first.starts_with(prefix);
         ++child) {
        const std::string rest = child->first.substr(prefix.size());
        if (rest.find('/') == std::string::npos) {
            open.names.push_back(rest);
            open.paths.push_back(child->first);
        }
    }
    listings_[nextHandle_] = std::move(open);
    listing = nextHandle_++;
    return ListStatus::opened;
}

FileIdentity MemoryFileSystem::listingIdentity(Handle listing) { return {0, listings_.at(listing).id, true}; }

bool MemoryFileSystem::nextEntry(Handle listing, ListedEntry& entry)
{
    OpenListing& open = listings_.at(listing);
    if (open.next == open.names.size())
        return false;
    const Node& node = nodes_.at(open.paths[open.next]);
    entry.name = open.names[open.next];
    entry.shortName = {};
    entry.kind = node.folder ? EntryKind::folder : EntryKind::file;
    entry.id = {0, node.id, true};
    ++open.next;
    return true;
}

void MemoryFileSystem::closeListing(Handle listing) { listings_.erase(listing); }

bool FaultyFileSystem::strikes(Operation operation, const std::string& path, bool writable, int opening)
{
    struck_ = ++count_ == failAt_;
    if (struck_)
        fault_ = Fault{operation, path, writable, opening};
    return struck_;
}

bool FaultyFileSystem::strikes(Operation operation, Handle file)
{
    const Opened& opened = open_.at(file);
    return strikes(operation, opened.path, opened.writable, opened.opening);
}

FolderStatus FaultyFileSystem::makeFolder(const char* path)
{
    return strikes(Operation::makeFolder, path, false, 0) ? FolderStatus::failed : inner_.makeFolder(path);
}

Handle FaultyFileSystem::opened(Handle file, const char* path, bool writable, int opening)
{
    if (file != noHandle)
        open_[file] = {path, writable, opening};
    return file;
}

Handle FaultyFileSystem::openRead(const char* path, OpenMode mode)
{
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

Handle FaultyFileSystem::createFileIn(Handle folder, const char* name, const char* path, const FileIdentity& keep)
{
    const int opening = ++openings_[path];
    if (strikes(Operation::createFile, path, true, opening))
        return noHandle;
    return opened(inner_.createFileIn(folder, name, path, keep), path, true, opening);
}

Handle FaultyFileSystem::startReplacement(const char* path, FileIdentity& replaced, Handle& state)
{
    const int opening = ++openings_[path];
    if (strikes(Operation::createFile, path, true, opening))
        return noHandle;
    return opened(inner_.startReplacement(path, replaced, state), path, true, opening);
}

bool FaultyFileSystem::commitReplacement(Handle file, Handle state)
{
    const bool struck = strikes(Operation::commit, file);
    open_.erase(file);
    if (struck) {
        inner_.abandonReplacement(file, state);
        return false;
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

}  // namespace kelx::test
