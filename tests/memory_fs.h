// File systems for tests and fuzzing: one held in memory, and one that makes the Nth
// operation of another fail. Both count what is open, so a test can tell that a
// command closed every file and listing on every path.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/filesystem.h"

namespace kelx::test {

// Paths are taken literally, "/"-separated, the parent being everything before the last
// separator. Like a real one, it refuses paths past a length limit and stops storing
// bytes past a size limit, so no input makes it grow without end.
class MemoryFileSystem final : public FileSystem {
public:
    struct Node {
        bool folder = false;
        std::vector<std::uint8_t> data;
        std::uint64_t id = 0;
    };

    static constexpr std::size_t pathLimit = 4096;
    static constexpr std::size_t sizeLimit = 64 << 20;

    void addFolder(const std::string& path);
    void addFile(const std::string& path, std::vector<std::uint8_t> data);
    const std::map<std::string, Node>& nodes() const { return nodes_; }
    // Every entry below `folder`, by path relative to it ("" for none).
    std::map<std::string, Node> tree(const std::string& folder) const;
    int openCount() const { return static_cast<int>(files_.size() + listings_.size()); }

    char separator() const override { return '/'; }
    NameRules nameRules() const override { return NameRules::posix; }
    FolderStatus makeFolder(const char* path) override;
    bool isLink(const char*) override { return false; }
    Handle openRead(const char* path) override;
    Handle createFile(const char* path, LinkPolicy links) override;
    bool describe(Handle file, FileInfo& info) override;
    std::size_t read(Handle file, void* data, std::size_t size) override;
    std::size_t write(Handle file, const void* data, std::size_t size) override;
    bool rewind(Handle file) override;
    bool close(Handle file) override;
    ListStatus openListing(const char* path, Handle& listing) override;
    FileIdentity listingIdentity(Handle listing) override;
    bool nextEntry(Handle listing, ListedEntry& entry) override;
    void closeListing(Handle listing) override;

private:
    struct OpenFile {
        std::string path;
        std::size_t position = 0;
    };
    struct OpenListing {
        std::uint64_t id = 0;
        std::vector<std::string> names;
        std::vector<std::string> paths;
        std::size_t next = 0;
    };

    bool parentIsFolder(const std::string& path) const;
    std::size_t stored() const;

    std::map<std::string, Node> nodes_;
    std::map<Handle, OpenFile> files_;
    std::map<Handle, OpenListing> listings_;
    Handle nextHandle_ = 1;
    std::uint64_t nextId_ = 1;
};

// The operations a fault can strike; the queries (describe, isLink, identities, the
// entries of an opened listing) never fail.
enum class Operation { makeFolder, openListing, openRead, createFile, read, write, rewind, close };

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
    FolderStatus makeFolder(const char* path) override;
    bool isLink(const char* path) override { return inner_.isLink(path); }
    Handle openRead(const char* path) override;
    Handle createFile(const char* path, LinkPolicy links) override;
    bool describe(Handle file, FileInfo& info) override { return inner_.describe(file, info); }
    std::size_t read(Handle file, void* data, std::size_t size) override;
    std::size_t write(Handle file, const void* data, std::size_t size) override;
    bool rewind(Handle file) override;
    bool close(Handle file) override;
    ListStatus openListing(const char* path, Handle& listing) override;
    FileIdentity listingIdentity(Handle listing) override { return inner_.listingIdentity(listing); }
    bool nextEntry(Handle listing, ListedEntry& entry) override { return inner_.nextEntry(listing, entry); }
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

    FileSystem& inner_;
    int failAt_;
    int count_ = 0;
    std::optional<Fault> fault_;
    std::map<Handle, Opened> open_;
    std::map<std::string, int> openings_;
};

}  // namespace kelx::test
