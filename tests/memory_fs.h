// File systems for tests and fuzzing: one held in memory, and one that makes the Nth
// operation of another fail. Both count what is open, so a test can tell that a
// command closed every file and listing on every path.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/filesystem.h"

namespace kelx::test {

// Paths are taken literally, "/"-separated: "." is a folder of its own, always there,
// and "save.kel" and "./save.kel" are two names. Entries are held as a tree, each
// folder by its names, so that what goes through a folder handle costs a lookup of one
// name, as on a real one. Like a real one, it refuses paths past a length limit and
// stops storing bytes past a size limit, so no input makes it grow without end.
class MemoryFileSystem final : public FileSystem {
public:
    struct Node {
        bool folder = false;
        std::vector<std::uint8_t> data;
        std::uint64_t id = 0;
        bool operator==(const Node&) const = default;
    };

    static constexpr std::size_t pathLimit = 4096;
    static constexpr std::size_t sizeLimit = 64 << 20;

    MemoryFileSystem();
    ~MemoryFileSystem() override;

    // Adds or replaces an entry, with any folders missing above it.
    void addFolder(const std::string& path);
    void addFile(const std::string& path, std::vector<std::uint8_t> data);
    // The entry at `path`, or null.
    const Node* find(std::string_view path) const;
    // The contents of the file at `path`, leaving it empty.
    std::vector<std::uint8_t> takeContents(std::string_view path);
    // Writes `bytes` into the file at `path` from `offset` (its end, to append), in
    // place, as another program would while a command reads it.
    void writeAt(std::string_view path, std::size_t offset, std::span<const std::uint8_t> bytes);
    // Every entry by its path, containers being written among them; made anew at each call.
    using Nodes = std::map<std::string, Node, std::less<>>;
    Nodes nodes() const;
    // Every entry below `folder`, by path relative to it, its id left out.
    Nodes tree(const std::string& folder) const;
    // Whether everything below `folder` is the same here and in `other`: names,
    // kinds and contents, compared in place.
    bool sameTree(const std::string& folder, const MemoryFileSystem& other) const;
    // Each entry below `folder` in order of its relative path, as it is held.
    void visit(const std::string& folder, const std::function<void(const std::string&, const Node&)>& visitor) const;
    int openCount() const { return static_cast<int>(files_.size() + listings_.size() + folders_.size()); }
    // The most folder handles that were ever open at once.
    std::size_t mostFoldersOpen() const { return mostFolders_; }

    // Small, so that the tests climb past it.
    static constexpr std::size_t window = 3;

    // The names it takes: any but "/" as on POSIX, unless a test makes it judge them
    // as Windows does.
    NameRules rules = NameRules::posix;

    char separator() const override { return '/'; }
    NameRules nameRules() const override { return rules; }
    std::size_t longestPath() const override { return pathLimit; }
    std::size_t folderWindow() const override { return window; }
    std::string lastError() const override { return {}; }
    int lastErrorCode() const override { return 0; }
    Handle openRead(const char* path, OpenMode mode) override;
    bool describe(Handle file, FileInfo& info) override;
    std::size_t read(Handle file, void* data, std::size_t size) override;
    std::size_t readAt(Handle file, std::uint64_t offset, void* data, std::size_t size) override;
    Handle duplicate(std::intptr_t) override { return noHandle; }
    // Copies as the kernel's copy would, so that the walks take that road here too.
    CopyOutcome copyRange(Handle from, std::uint64_t fromOffset, Handle to, std::size_t size) override;
    bool truncate(Handle file, std::uint64_t size) override;
    std::size_t write(Handle file, const void* data, std::size_t size) override;
    bool rewind(Handle file) override;
    bool close(Handle file) override;
    Handle startReplacement(const char* path, FileIdentity& replaced, Handle& state) override;
    CommitStatus commitReplacement(Handle file, Handle state) override;
    void abandonReplacement(Handle file, Handle state) override;
    Handle takeName(const char* path, FileIdentity& made) override;
    void giveNameBack(const char* path, const FileIdentity& made) override;
    FolderStatus makeFolder(const char* path) override;
    EnterStatus openFolder(const char* path, Handle& folder) override;
    FolderStatus makeFolderIn(Handle parent, const char* name, const char* path) override;
    EnterStatus enterFolder(Handle parent, const char* name, const char* path, Handle& folder) override;
    Handle openParent(Handle child) override;
    FileIdentity folderIdentity(Handle folder) override;
    Handle createFileIn(Handle folder, const char* name, const char* path, const FileIdentity& keep,
                        Handle& state) override;
    CommitStatus finishFileIn(Handle file, Handle state) override;
    void abandonFileIn(Handle file, Handle state) override;
    void removeFileIn(Handle folder, const char* name, const char* path) override;
    FileIdentity identityIn(Handle folder, const char* name, const char* path) override;
    void closeFolder(Handle folder) override;
    ListStatus openListing(const char* path, Handle& listing) override;
    FileIdentity listingIdentity(Handle listing) override;
    bool nextEntry(Handle listing, ListedEntry& entry) override;
    Handle openListed(Handle listing, const char* name, const char* path) override;
    void suspendListing(Handle) override {}
    bool resumeListing(Handle listing, const char* path) override;
    void closeListing(Handle listing) override;

private:
    // The state of a file written apart from the name it is to take.
    static constexpr Handle replacingFile = 1;

    struct Item;
    using ItemPointer = std::shared_ptr<Item>;
    struct OpenFile {
        ItemPointer item;  // held, as an open file outlives its name
        std::size_t position = 0;
        std::string target;  // for a container being written: the name it takes
        std::uint64_t replacing = 0;  // and the file it replaces there, 0 for none
    };
    struct OpenListing {
        ItemPointer folder;
        std::uint64_t id = 0;
        std::vector<std::string_view> names;  // held by the folder's own map
        std::size_t next = 0;
    };

    Item* lookUp(std::string_view path) const;
    // The folder that would hold `path`, and its last component; null where there is none.
    Item* parentOf(std::string_view path, std::string_view& name) const;
    Item* folderAt(Handle folder) const;
    // A new entry `name` in `parent`, counted as `pathSize` bytes of path.
    Item& attach(const ItemPointer& parent, std::string_view name, std::size_t pathSize, bool folder);
    // The owning pointer to an entry in the tree.
    ItemPointer shared(const Item& item) const;
    Item& place(const std::string& path, bool folder);
    void release(const Item& item);
    void visit(const Item& folder, const std::string& prefix,
               const std::function<void(const std::string&, const Node&)>& visitor) const;
    Handle openFile(ItemPointer item, std::string target = {});
    Handle openFolderHandle(ItemPointer folder);

    ItemPointer root_;
    // Bytes held, paths and contents, kept as they change: counting them anew at each
    // write made a run quadratic in the tree.
    std::size_t stored_ = 0;
    std::unordered_map<Handle, OpenFile> files_;
    std::unordered_map<Handle, OpenListing> listings_;
    std::unordered_map<Handle, ItemPointer> folders_;
    std::size_t mostFolders_ = 0;
    std::map<Handle, ItemPointer> pending_;  // containers being written, by their file
    Handle nextHandle_ = 1;
    std::uint64_t nextId_ = 1;
};

// The operations a fault can strike; the queries (describe, identities, the entries
// of an opened listing) and the closing of folders and listings never fail.
enum class Operation { makeFolder, openFolder, openListing, openRead, createFile, read, write, copy, rewind, close, commit };

// Passes every call to `inner`, but makes the Nth faultable operation fail (1-based;
// 0 never), and records what it struck.
class FaultyFileSystem final : public FileSystem {
public:
    struct Fault {
        Operation operation;
        std::string path;    // of the folder or file the operation was on
        bool writable;       // on a file opened for writing
        int opening;         // how many times that path had been opened before, plus one
    };

    FaultyFileSystem(FileSystem& inner, int failAt) : inner_(inner), failAt_(failAt) {}

    int operations() const { return count_; }
    const std::optional<Fault>& fault() const { return fault_; }

    char separator() const override { return inner_.separator(); }
    NameRules nameRules() const override { return inner_.nameRules(); }
    std::size_t longestPath() const override { return inner_.longestPath(); }
    std::size_t folderWindow() const override { return inner_.folderWindow(); }
    // A struck operation says so, as a real one gives its reason.
    std::string lastError() const override { return struck_ ? "injected fault" : inner_.lastError(); }
    int lastErrorCode() const override { return struck_ ? -1 : inner_.lastErrorCode(); }
    Handle openRead(const char* path, OpenMode mode) override;
    bool describe(Handle file, FileInfo& info) override { return inner_.describe(file, info); }
    std::size_t read(Handle file, void* data, std::size_t size) override;
    std::size_t readAt(Handle file, std::uint64_t offset, void* data, std::size_t size) override;
    Handle duplicate(std::intptr_t native) override { return inner_.duplicate(native); }
    CopyOutcome copyRange(Handle from, std::uint64_t fromOffset, Handle to, std::size_t size) override;
    bool truncate(Handle file, std::uint64_t size) override;
    std::size_t write(Handle file, const void* data, std::size_t size) override;
    bool rewind(Handle file) override;
    bool close(Handle file) override;
    Handle startReplacement(const char* path, FileIdentity& replaced, Handle& state) override;
    CommitStatus commitReplacement(Handle file, Handle state) override;
    void abandonReplacement(Handle file, Handle state) override;
    // Not among the operations a fault strikes: no command of the program takes a name.
    Handle takeName(const char* path, FileIdentity& made) override { return inner_.takeName(path, made); }
    void giveNameBack(const char* path, const FileIdentity& made) override { inner_.giveNameBack(path, made); }
    FolderStatus makeFolder(const char* path) override;
    EnterStatus openFolder(const char* path, Handle& folder) override;
    FolderStatus makeFolderIn(Handle parent, const char* name, const char* path) override;
    EnterStatus enterFolder(Handle parent, const char* name, const char* path, Handle& folder) override;
    Handle openParent(Handle child) override;
    FileIdentity folderIdentity(Handle folder) override { return inner_.folderIdentity(folder); }
    Handle createFileIn(Handle folder, const char* name, const char* path, const FileIdentity& keep,
                        Handle& state) override;
    CommitStatus finishFileIn(Handle file, Handle state) override;
    void abandonFileIn(Handle file, Handle state) override;
    void removeFileIn(Handle folder, const char* name, const char* path) override
    {
        inner_.removeFileIn(folder, name, path);
    }
    FileIdentity identityIn(Handle folder, const char* name, const char* path) override
    {
        return inner_.identityIn(folder, name, path);
    }
    void closeFolder(Handle folder) override { inner_.closeFolder(folder); }
    ListStatus openListing(const char* path, Handle& listing) override;
    FileIdentity listingIdentity(Handle listing) override { return inner_.listingIdentity(listing); }
    bool nextEntry(Handle listing, ListedEntry& entry) override { return inner_.nextEntry(listing, entry); }
    Handle openListed(Handle listing, const char* name, const char* path) override;
    void suspendListing(Handle listing) override { inner_.suspendListing(listing); }
    bool resumeListing(Handle listing, const char* path) override;
    void closeListing(Handle listing) override { inner_.closeListing(listing); }

private:
    struct Opened {
        std::string path;
        bool writable;
        int opening;
    };

    // True when this operation is the one to fail.
    bool strikes(Operation operation, const std::string& path, bool writable, int opening);
    bool strikes(Operation operation, Handle file);
    Handle opened(Handle file, const char* path, bool writable, int opening);

    FileSystem& inner_;
    int failAt_;
    int count_ = 0;
    std::optional<Fault> fault_;
    bool struck_ = false;
    std::map<Handle, Opened> open_;
    std::map<std::string, int> openings_;
};

// A command run as the program runs it (the front end, the library and the walks)
// over `fs`: its exit status and all it wrote.
struct ProgramRun {
    int status = 0;
    std::string console;
    std::string listing;
    // Whether the run named what a failure struck: a "kel-x: " line before the
    // closing one.
    bool saidWhat() const;
};
// `threads` in place of KELX_THREADS; `buffer` lent as the transfer buffer. Without
// `lines`, no progress or listing line is made (a fuzzer's run, where the paths of a
// deep container would cost more than the run).
ProgramRun runProgram(FileSystem& fs, const char* command, const char* argument, std::span<std::uint8_t> buffer = {},
                      unsigned threads = 1, bool lines = true);

// Passes every call to `inner` one at a time, so that the stand-in file systems,
// which keep plain maps, can serve the workers that write files behind a walk.
class LockedFileSystem : public FileSystem {
public:
    explicit LockedFileSystem(FileSystem& inner) : inner_(inner) {}

    char separator() const override { return locked([&] { return inner_.separator(); }); }
    NameRules nameRules() const override { return locked([&] { return inner_.nameRules(); }); }
    std::size_t longestPath() const override { return locked([&] { return inner_.longestPath(); }); }
    std::size_t folderWindow() const override { return locked([&] { return inner_.folderWindow(); }); }
    std::string lastError() const override { return locked([&] { return inner_.lastError(); }); }
    int lastErrorCode() const override { return locked([&] { return inner_.lastErrorCode(); }); }
    Handle openRead(const char* path, OpenMode mode) override
    {
        return locked([&] { return inner_.openRead(path, mode); });
    }
    bool describe(Handle file, FileInfo& info) override { return locked([&] { return inner_.describe(file, info); }); }
    std::size_t read(Handle file, void* data, std::size_t size) override
    {
        return locked([&] { return inner_.read(file, data, size); });
    }
    std::size_t readSome(Handle file, void* data, std::size_t size) override
    {
        return locked([&] { return inner_.readSome(file, data, size); });
    }
    std::size_t readAt(Handle file, std::uint64_t offset, void* data, std::size_t size) override
    {
        return locked([&] { return inner_.readAt(file, offset, data, size); });
    }
    CopyOutcome copyRange(Handle from, std::uint64_t fromOffset, Handle to, std::size_t size) override
    {
        return locked([&] { return inner_.copyRange(from, fromOffset, to, size); });
    }
    bool truncate(Handle file, std::uint64_t size) override
    {
        return locked([&] { return inner_.truncate(file, size); });
    }
    Handle duplicate(std::intptr_t native) override { return locked([&] { return inner_.duplicate(native); }); }
    std::size_t write(Handle file, const void* data, std::size_t size) override
    {
        return locked([&] { return inner_.write(file, data, size); });
    }
    bool rewind(Handle file) override { return locked([&] { return inner_.rewind(file); }); }
    bool close(Handle file) override { return locked([&] { return inner_.close(file); }); }
    Handle startReplacement(const char* path, FileIdentity& replaced, Handle& state) override
    {
        return locked([&] { return inner_.startReplacement(path, replaced, state); });
    }
    CommitStatus commitReplacement(Handle file, Handle state) override
    {
        return locked([&] { return inner_.commitReplacement(file, state); });
    }
    void abandonReplacement(Handle file, Handle state) override
    {
        return locked([&] { return inner_.abandonReplacement(file, state); });
    }
    Handle takeName(const char* path, FileIdentity& made) override
    {
        return locked([&] { return inner_.takeName(path, made); });
    }
    void giveNameBack(const char* path, const FileIdentity& made) override
    {
        return locked([&] { return inner_.giveNameBack(path, made); });
    }
    FolderStatus makeFolder(const char* path) override { return locked([&] { return inner_.makeFolder(path); }); }
    EnterStatus openFolder(const char* path, Handle& folder) override
    {
        return locked([&] { return inner_.openFolder(path, folder); });
    }
    FolderStatus makeFolderIn(Handle parent, const char* name, const char* path) override
    {
        return locked([&] { return inner_.makeFolderIn(parent, name, path); });
    }
    EnterStatus enterFolder(Handle parent, const char* name, const char* path, Handle& folder) override
    {
        return locked([&] { return inner_.enterFolder(parent, name, path, folder); });
    }
    Handle openParent(Handle child) override { return locked([&] { return inner_.openParent(child); }); }
    FileIdentity folderIdentity(Handle folder) override
    {
        return locked([&] { return inner_.folderIdentity(folder); });
    }
    Handle createFileIn(Handle folder, const char* name, const char* path, const FileIdentity& keep,
                        Handle& state) override
    {
        return locked([&] { return inner_.createFileIn(folder, name, path, keep, state); });
    }
    CommitStatus finishFileIn(Handle file, Handle state) override
    {
        return locked([&] { return inner_.finishFileIn(file, state); });
    }
    void abandonFileIn(Handle file, Handle state) override
    {
        return locked([&] { return inner_.abandonFileIn(file, state); });
    }
    void removeFileIn(Handle folder, const char* name, const char* path) override
    {
        return locked([&] { return inner_.removeFileIn(folder, name, path); });
    }
    FileIdentity identityIn(Handle folder, const char* name, const char* path) override
    {
        return locked([&] { return inner_.identityIn(folder, name, path); });
    }
    void closeFolder(Handle folder) override { return locked([&] { return inner_.closeFolder(folder); }); }
    ListStatus openListing(const char* path, Handle& listing) override
    {
        return locked([&] { return inner_.openListing(path, listing); });
    }
    FileIdentity listingIdentity(Handle listing) override
    {
        return locked([&] { return inner_.listingIdentity(listing); });
    }
    bool nextEntry(Handle listing, ListedEntry& entry) override
    {
        return locked([&] { return inner_.nextEntry(listing, entry); });
    }
    Handle openListed(Handle listing, const char* name, const char* path) override
    {
        return locked([&] { return inner_.openListed(listing, name, path); });
    }
    void suspendListing(Handle listing) override { return locked([&] { return inner_.suspendListing(listing); }); }
    bool resumeListing(Handle listing, const char* path) override
    {
        return locked([&] { return inner_.resumeListing(listing, path); });
    }
    void closeListing(Handle listing) override { return locked([&] { return inner_.closeListing(listing); }); }

protected:
    // Every call runs whole under the one lock, and so does what a test does to the
    // file system beside the command's calls.
    template <typename Call>
    std::invoke_result_t<Call&> locked(Call call) const
    {
        const std::lock_guard<std::mutex> held(lock_);
        return call();
    }

private:
    FileSystem& inner_;
    mutable std::mutex lock_;
};

}  // namespace kelx::test
