// The file-system services the container walks need, behind one interface so that
// each platform supplies its own and tests can substitute a failing or counting one.
//
// Files and listings are plain handles here; container/io.h wraps them in objects
// that close themselves. No call throws and none allocates per byte or per chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelx {

using Handle = std::intptr_t;
inline constexpr Handle noHandle = -1;

enum class FolderStatus {
    created,
    exists,   // something, of whatever kind, already holds the name
    failed,
};

enum class ListStatus {
    opened,
    missing,  // nothing holds the name: the folder reads as empty
    failed,   // it exists but cannot be listed (permissions, path too long, not a folder)
};

enum class EntryKind {
    file,    // a regular file, after following links
    folder,  // after following links
    other,   // FIFO, socket, device, dangling link: nothing that can be packed
};

// Which object a name leads to. `known` is false where the platform cannot tell,
// and unknown identities never compare equal.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t node = 0;
    bool known = false;

    bool sameAs(const FileIdentity& other) const
    {
        return known && other.known && device == other.device && node == other.node;
    }
};

struct FileInfo {
    EntryKind kind = EntryKind::other;
    std::uint64_t size = 0;
    FileIdentity id;
};

// One listed entry. The views stay valid until the next call on the same listing.
struct ListedEntry {
    std::string_view name;
    std::string_view shortName;  // the 8.3 alternate name, empty where none is kept
    EntryKind kind = EntryKind::other;
    FileIdentity id;
};

// Which names a path component may take on this platform, beyond the rules that hold
// everywhere (see isSafeEntryName).
enum class NameRules {
    posix,    // any byte but the separator
    windows,  // names Windows neither changes nor maps to a device or a stream
};

// Whether createFile may write through a symbolic link standing at the path.
enum class LinkPolicy {
    follow,   // the user named this file: honour a link there
    replace,  // a name from a container: remove a link there, write a new regular file
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // The directory separator that joins path components.
    virtual char separator() const = 0;

    virtual NameRules nameRules() const = 0;

    // Creates the folder `path`. `exists` whatever kind of entry holds the name.
    virtual FolderStatus makeFolder(const char* path) = 0;

    // True when `path` itself is a symbolic link (not followed).
    virtual bool isLink(const char* path) = 0;

    // Opens an existing file for reading; noHandle on failure. Never blocks on a FIFO.
    virtual Handle openRead(const char* path) = 0;

    // Creates or truncates a regular file for writing; noHandle on failure.
    virtual Handle createFile(const char* path, LinkPolicy links) = 0;

    // What an open file is: its kind, its length and its identity. False on failure.
    virtual bool describe(Handle file, FileInfo& info) = 0;

    // Reads up to `size` bytes; fewer only at the end of the file or on failure.
    virtual std::size_t read(Handle file, void* data, std::size_t size) = 0;

    // Writes `size` bytes; returns fewer only on failure.
    virtual std::size_t write(Handle file, const void* data, std::size_t size) = 0;

    // Moves the position of a file back to its first byte.
    virtual bool rewind(Handle file) = 0;

    // Closes a file. False when data could not be stored (a write that only fails
    // when flushed, as on a full disk). The handle is gone either way.
    virtual bool close(Handle file) = 0;

    // Starts listing the folder `path`. `listing` is set only when `opened`.
    virtual ListStatus openListing(const char* path, Handle& listing) = 0;

    // The identity of the listed folder itself.
    virtual FileIdentity listingIdentity(Handle listing) = 0;

    // The next entry, "." and ".." left out. False when the listing has ended, or on
    // any failure, which ends it the same way.
    virtual bool nextEntry(Handle listing, ListedEntry& entry) = 0;

    virtual void closeListing(Handle listing) = 0;
};

// The platform's own file system, for the life of the program.
FileSystem& nativeFileSystem();

}  // namespace kelx
