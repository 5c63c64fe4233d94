// The file-system services the container walks need, behind one interface so that
// each platform supplies its own and tests can substitute a failing or counting one.
//
// Files, folders and listings are plain handles here; container/io.h wraps them in
// objects that close themselves. No call throws and none allocates per byte or per
// chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>
#include <string>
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
    missing,  // nothing holds the name
    failed,   // it exists but cannot be listed (permissions, path too long, not a folder)
};

// What entering a folder found at the name.
enum class EnterStatus {
    entered,
    notFolder,  // a file (or anything else that is no link) holds the name
    refused,    // a link holds it, or the folder cannot be opened
};

enum class EntryKind {
    file,    // a regular file, after following links
    folder,  // after following links
    other,   // FIFO, socket, device, dangling link: nothing that can be packed
};

// What an entry of kind `other` is, so that a pack that refuses it can say which.
enum class OtherKind {
    unknown,       // the platform cannot tell
    fifo,
    socket,
    device,
    danglingLink,  // a link to nothing that exists
    linkLoop,      // a link that leads round, through links alone, to itself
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
    // When its contents last changed, in nanoseconds since 1970 (UTC): what tells a
    // file written to in place, its length kept, from one left alone.
    std::int64_t modified = 0;
};

// One listed entry. The views stay valid until the listing is closed.
struct ListedEntry {
    std::string_view name;
    std::string_view shortName;  // the 8.3 alternate name, empty where none is kept
    // Where `name` is the short name because the system could not give the name itself
    // in the encoding paths take (a Windows name outside the ANSI code page): that name,
    // "?" for each character it lacks. Empty otherwise.
    std::string_view unheldName;
    EntryKind kind = EntryKind::other;
    FileIdentity id;             // may be unknown; describe() tells it once open
};

// Which names a path component may take on this platform, beyond the rules that hold
// everywhere (see nameProblem in container/names.h).
enum class NameRules {
    posix,    // any byte but the separator
    windows,  // names Windows neither changes nor maps to a device or a stream
};

// How a finished file's taking of its name went.
enum class CommitStatus {
    done,
    failed,     // lastError tells why; the name holds what it held
    nameTaken,  // something other than what stood there at the start (the file it was to
                // replace, or nothing) took the name meanwhile: that is left as it is, and
                // the new file is gone
};

// How an open for reading treats what is not a regular file at the path.
enum class OpenMode {
    wait,   // an ordinary open: a FIFO opens once its writer attaches (a container)
    guard,  // only a regular file opens: a FIFO or a device is refused before it is
            // opened, since opening some devices does something (a packed entry)
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // The directory separator that joins path components.
    virtual char separator() const = 0;

    virtual NameRules nameRules() const = 0;

    // The longest path text the platform's path calls take. Extraction, which works
    // through folder handles, refuses a deeper entry itself, so no container builds a
    // tree that path-based tools cannot reach.
    virtual std::size_t longestPath() const = 0;

    // How many folder handles extraction keeps open at once; past that it closes the
    // outermost and reopens it through openParent when the walk climbs back.
    virtual std::size_t folderWindow() const = 0;

    // The platform's own words and number for the last call of this thread that
    // failed ("No space left on device"), read right after it; empty and 0 where it
    // gave none.
    virtual std::string lastError() const = 0;
    virtual int lastErrorCode() const = 0;
    // Whether that call failed for want of descriptors or of the system's memory:
    // a shortage that files under way on other threads may be holding, which the
    // walk meets by waiting for them rather than by failing.
    virtual bool lastErrorIsShortage() const { return false; }
    // Whether that call failed for want of room on the disk (or of the user's quota):
    // where a file that replaces another meets it, its temporary's blocks stood beside
    // the old file's, which files replaced on other threads may hold too.
    virtual bool lastErrorIsFullDisk() const { return false; }

    // --- Files by path.

    // Opens an existing file for reading; noHandle on failure.
    virtual Handle openRead(const char* path, OpenMode mode) = 0;

    // What an open file is: its kind, its length, its identity and when it was last
    // written. False on failure.
    virtual bool describe(Handle file, FileInfo& info) = 0;

    // Reads up to `size` bytes; fewer only at the end of the file or on failure.
    virtual std::size_t read(Handle file, void* data, std::size_t size) = 0;

    // Reads what one read brings, up to `size` bytes, waiting only for the first: a
    // container from a pipe whose writer stays open is then read as far as it has
    // come. 0 only at the end of the file or on failure.
    virtual std::size_t readSome(Handle file, void* data, std::size_t size) { return read(file, data, size); }

    // Reads up to `size` bytes at `offset`, leaving the position alone, so that
    // several threads may read one file at once; fewer only at the end of the file or
    // on failure. Only for a file whose kind is `file`.
    virtual std::size_t readAt(Handle file, std::uint64_t offset, void* data, std::size_t size) = 0;

    // What copyRange did.
    struct CopyOutcome {
        std::size_t moved = 0;  // bytes copied
        bool refused = false;   // the two files cannot be copied between this way: move
                                // the bytes through memory instead
    };
    static constexpr std::uint64_t atPosition = ~std::uint64_t{0};

    // Copies up to `size` bytes from `from` (at `fromOffset`, or at its position, which
    // then moves) to `to` at its position, inside the kernel where it can: no copy
    // through memory. Fewer only at the end of `from` or on failure; refused where
    // the platform or the two files do not allow it (another file system, a device).
    virtual CopyOutcome copyRange(Handle from, std::uint64_t fromOffset, Handle to, std::size_t size)
    {
        (void)from, (void)fromOffset, (void)to, (void)size;
        return {0, true};
    }

    // Cuts a file being written to `size` bytes. False on failure.
    virtual bool truncate(Handle file, std::uint64_t size) = 0;

    // Sets aside room on the disk for `size` bytes of a file being written from
    // `offset`, its size left as it is, where the file system can: a file written in
    // large steps into room set aside costs less to write and, once replaced, to free.
    // Room past the file's end stays set aside until it is cut (truncate) to its size.
    // False where none was set aside; the last error is left as it was either way.
    virtual bool reserve(Handle file, std::uint64_t offset, std::uint64_t size)
    {
        (void)file, (void)offset, (void)size;
        return false;
    }

    // Opens anew what the caller's own open file or descriptor `native` holds, for
    // reading: the caller keeps and closes theirs. noHandle on failure.
    virtual Handle duplicate(std::intptr_t native) = 0;

    // A file to hold bytes a while, read and written, with no name anyone can open
    // and gone once closed: where a pipe's container is kept, on disk rather than in
    // memory. noHandle where none can be made (the caller then keeps them in memory).
    virtual Handle openScratch() { return noHandle; }
    // The folder openScratch makes its files in, as a failure there names it; empty
    // where it makes none.
    virtual std::string scratchFolder() const { return {}; }

    // Waits at most `milliseconds` for `file` to have bytes to read (or to have ended):
    // false where that time passed first, or a signal came. Only a pipe ever waits, so
    // that a reader can tell its caller it waits on a writer that pauses, and let the
    // caller stop it.
    virtual bool awaitBytes(Handle file, unsigned milliseconds)
    {
        (void)file, (void)milliseconds;
        return true;
    }

    // Writes `size` bytes; returns fewer only on failure.
    virtual std::size_t write(Handle file, const void* data, std::size_t size) = 0;

    // Moves the position of a file back to its first byte.
    virtual bool rewind(Handle file) = 0;

    // Closes a file. False when data could not be stored (a write that only fails
    // when flushed, as on a full disk). The handle is gone either way.
    virtual bool close(Handle file) = 0;

    // --- A container being written, which takes its name only once it is whole.
    //
    // Each replacement keeps its own state in `state`, handed back to the commit or
    // the abandon: the file system itself keeps none, so separate threads may each
    // write a container at once.

    // Opens a new file that is to replace `path`, in the folder where it will stand.
    // The name is resolved by the system's own rules, links and their protections
    // included: where it refuses (a link it will not follow, a link loop), so does
    // this. A dangling link, a FIFO, a socket or a terminal at the name is refused;
    // so is a container the user may not write. A device that can be written and
    // sought (/dev/null) is written in place. `replaced` is set to the identity of
    // the regular file it will replace, if any: the one file the commit may replace.
    // noHandle on failure.
    virtual Handle startReplacement(const char* path, FileIdentity& replaced, Handle& state) = 0;

    // Closes the file and gives it its name, replacing the file that held it at the
    // start, with its owner, group and mode where they can be kept; where nothing
    // held the name then, only if nothing holds it now. Anything else at the name
    // (a document saved there meanwhile, a folder, a link) stays: nameTaken. Unless
    // done, the new file is gone. The handle and the state are gone either way.
    virtual CommitStatus commitReplacement(Handle file, Handle state) = 0;

    // Closes the file and removes it; the name keeps what it held. Written in place,
    // the file keeps what was written.
    virtual void abandonReplacement(Handle file, Handle state) = 0;

    // --- A name taken before its container is written (a writer that must not
    // replace anything), which the replacement then replaces, and nothing else.

    // Creates an empty regular file at `path`, where nothing at all stands at the
    // name, a link that leads nowhere included, and sets `made` to its identity;
    // noHandle where anything does (with the system's "file exists") or the file
    // cannot be made. While it is held open, no other file can take its identity; it
    // is let go before it is replaced, which Windows does not do to a file held open.
    virtual Handle takeName(const char* path, FileIdentity& made) = 0;

    // Removes the file `made`, which takeName made, from `path` where it still stands
    // there: anything else that took the name meanwhile is left as it is.
    virtual void giveNameBack(const char* path, const FileIdentity& made) = 0;

    // --- Folders being extracted into: nothing below the top is reached through a link.

    // Creates the folder `path`. `exists` whatever kind of entry holds the name.
    virtual FolderStatus makeFolder(const char* path) = 0;

    // Opens the top folder `path`, which the user named and which may be a link.
    virtual EnterStatus openFolder(const char* path, Handle& folder) = 0;

    // Creates the folder `name` inside `parent`. `path` is its full path, for the
    // platform that works through paths while it holds the folders open.
    virtual FolderStatus makeFolderIn(Handle parent, const char* name, const char* path) = 0;

    // Opens the folder `name` inside `parent`, never following a link there.
    virtual EnterStatus enterFolder(Handle parent, const char* name, const char* path, Handle& folder) = 0;

    // Opens the folder that holds the open folder `child`; noHandle on failure. The
    // caller checks its identity: the tree may have moved meanwhile.
    virtual Handle openParent(Handle child) = 0;

    // The identity of an open folder.
    virtual FileIdentity folderIdentity(Handle folder) = 0;

    // Creates the regular file `name` inside `folder` for writing. Where nothing
    // stands at the name, the file is made there and written in place (`state` is
    // noHandle). Where something does (a file, a hard link to one elsewhere, a link, a
    // FIFO, a device), it is never opened or written through: a new file is written
    // beside it, which takes the name only in finishFileIn, so that a failed or killed
    // run leaves what stood there as it was. A folder there, or the file `keep` (the
    // container being read), is a failure. noHandle on failure.
    virtual Handle createFileIn(Handle folder, const char* name, const char* path, const FileIdentity& keep,
                                Handle& state) = 0;

    // Closes a file createFileIn made and, where it was written beside its name, moves
    // it over that name, as commitReplacement does: only over the file that stood
    // there when it was created. Unless done, what stands at the name stays. The
    // handle and the state are gone either way.
    virtual CommitStatus finishFileIn(Handle file, Handle state) = 0;

    // Closes a file createFileIn made without finishing it: one written beside its
    // name is removed, and what stood there stays; one written in place keeps what
    // was written.
    virtual void abandonFileIn(Handle file, Handle state) = 0;

    // Removes the file `name` inside `folder`, which this run made and did not finish.
    virtual void removeFileIn(Handle folder, const char* name, const char* path) = 0;

    // The identity of what stands at `name` inside `folder`, not following a link;
    // unknown where nothing does. For telling why a step failed.
    virtual FileIdentity identityIn(Handle folder, const char* name, const char* path) = 0;

    virtual void closeFolder(Handle folder) = 0;

    // --- Folders being packed.

    // Reads the listing of the folder `path` in full. `listing` is set only when
    // `opened`; the folder itself stays open for openListed until suspended.
    virtual ListStatus openListing(const char* path, Handle& listing) = 0;

    // The identity of the listed folder itself.
    virtual FileIdentity listingIdentity(Handle listing) = 0;

    // The next entry, "." and ".." left out. False when the listing has ended.
    virtual bool nextEntry(Handle listing, ListedEntry& entry) = 0;

    // Opens a listed entry for reading, as openRead with OpenMode::guard does: only a
    // regular file, whose kind is known before it is opened. `name` is the entry's
    // name in the listed folder, `path` its full path.
    virtual Handle openListed(Handle listing, const char* name, const char* path) = 0;

    // Opens a listed entry as openListed does, into `file`, and describes it as
    // describe does, with the one look at the opened file that the opening takes
    // where the platform's does. False where either fails: `file` is then noHandle
    // where the opening failed, or open for the caller to close where only the
    // description did, and the failure's words are those of the call that failed.
    virtual bool openListedDescribed(Handle listing, const char* name, const char* path, Handle& file,
                                     FileInfo& info)
    {
        file = openListed(listing, name, path);
        return file != noHandle && describe(file, info);
    }

    // What the listed entry `name` is, which the listing gave as `other`; where it is
    // a link, `target` is set to the text it holds. Asked only of a listing that is not
    // suspended, and only once a pack refuses the entry.
    virtual OtherKind otherKind(Handle listing, const char* name, const char* path, std::string& target)
    {
        (void)listing, (void)name, (void)path, (void)target;
        return OtherKind::unknown;
    }

    // Lets go of the listed folder while the walk is inside a subfolder, so that open
    // handles do not grow with depth; the names stay. resumeListing takes the folder
    // back by its path and fails when another folder now stands there.
    virtual void suspendListing(Handle listing) = 0;
    virtual bool resumeListing(Handle listing, const char* path) = 0;

    virtual void closeListing(Handle listing) = 0;
};

// The platform's own file system, for the life of the program. It keeps no mutable
// state: separate readers and writers may run on separate threads.
FileSystem& nativeFileSystem();

// Removes every named temporary this process is writing a container or a file
// under, and makes none from then on: a temporary being named or moved on another
// thread is waited out, and a thread that would make or move one later waits for the
// program to end. Safe in a signal handler: the program calls it before it ends on
// SIGINT, SIGTERM or SIGHUP, so that only a kill that cannot be caught leaves one
// behind. Only for a handler that then ends the program.
void removePendingTemporaries() noexcept;

}  // namespace kelx
