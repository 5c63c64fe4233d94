// POSIX file-system services: plain descriptors, listings sorted by name bytes so the
// same tree always packs to the same container, extraction through folder descriptors,
// and containers that take their name only once they are whole.
#include "platform/filesystem.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelx {
namespace {

EntryKind kindOf(const struct stat& st)
{
    if (S_ISREG(st.st_mode))
        return EntryKind::file;
    if (S_ISDIR(st.st_mode))
        return EntryKind::folder;
    return EntryKind::other;
}

FileIdentity identityOf(const struct stat& st)
{
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
}

int descriptor(Handle h) { return static_cast<int>(h); }

Handle handleOf(int fd) { return fd < 0 ? noHandle : fd; }

// Repeats a read or write until all `size` bytes have moved, the call fails, or (for a
// read) the file ends; returns how many moved.
template <typename Transfer>
std::size_t whole(std::size_t size, Transfer transfer)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = transfer(done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// A folder's names, read in full when it is opened so they can be sorted. They live
// in one text block with a table of entries: a few allocations per folder, none per
// entry.
struct SortedListing {
    struct Entry {
        std::uint32_t start;  // offset into `names`
        unsigned char type;   // d_type: DT_UNKNOWN where the file system does not tell
        ino_t node;
    };

    ~SortedListing()
    {
        if (folder >= 0)
            ::close(folder);
    }

    int folder = -1;
    FileIdentity id;
    std::string names;  // each name followed by a NUL
    std::vector<Entry> entries;
    std::size_t next = 0;
};

// A container being written: where it goes, and how it gets there.
struct Pending {
    std::string target;  // the name it takes, any link there already followed
    bool inPlace = false;
    mode_t mode = 0;     // the bits of the container it replaces
    bool keepMode = false;
    std::string temporary;  // its name while it has one; empty while unnamed
};

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a container name finally leads to. Relative links stay relative: a folder
// higher up may not be searchable by the user.
std::string followLinks(std::string path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
            return path;
        const std::string to(target.data(), static_cast<std::size_t>(n));
        const std::size_t slash = path.rfind('/');
        path = to.front() == '/' || slash == std::string::npos ? to : path.substr(0, slash + 1) + to;
    }
    return path;
}

// A name beside `target` that no other file holds, which says what it is.
std::string temporaryNameFor(const std::string& target, unsigned attempt)
{
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".kel-x-partial-%ld-%u", static_cast<long>(::getpid()), attempt);
    return folder + "." + base + suffix;
}

class PosixFileSystem final : public FileSystem {
public:
    char separator() const override { return '/'; }
    NameRules nameRules() const override { return NameRules::posix; }
    std::size_t longestPath() const override { return PATH_MAX - 1; }
    // Innermost folders kept open while extracting; deeper trees reopen through "..".
    std::size_t folderWindow() const override { return 8; }

    Handle openRead(const char* path, OpenMode mode) override
    {
        // O_NONBLOCK only changes how a FIFO or a device opens; reads of a regular
        // file ignore it, so it needs no clearing afterwards.
        const int flags = O_RDONLY | O_CLOEXEC | (mode == OpenMode::guard ? O_NONBLOCK : 0);
        return handleOf(::open(path, flags));
    }

    bool describe(Handle file, FileInfo& info) override
    {
        struct stat st;
        if (::fstat(descriptor(file), &st) != 0)
            return false;
        info.kind = kindOf(st);
        info.size = static_cast<std::uint64_t>(st.st_size);
        info.id = identityOf(st);
        return true;
    }

    std::size_t read(Handle file, void* data, std::size_t size) override
    {
        auto* at = static_cast<char*>(data);
        return whole(size, [&](std::size_t done) { return ::read(descriptor(file), at + done, size - done); });
    }

    std::size_t write(Handle file, const void* data, std::size_t size) override
    {
        const auto* at = static_cast<const char*>(data);
        return whole(size, [&](std::size_t done) { return ::write(descriptor(file), at + done, size - done); });
    }

    bool rewind(Handle file) override { return ::lseek(descriptor(file), 0, SEEK_SET) == 0; }

    bool close(Handle file) override
    {
        // A close interrupted by a signal has still released the descriptor on Linux;
        // it is not retried, and the data already reached the kernel.
        return ::close(descriptor(file)) == 0 || errno == EINTR;
    }

    Handle startReplacement(const char* path, FileIdentity& replaced) override
    {
        replaced = {};
        Pending pending;
        pending.target = followLinks(path);
        struct stat st;
        if (::stat(pending.target.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                // A device or a FIFO is written into as it is: nothing is ever
                // renamed over /dev/null or a pipe.
                pending.inPlace = true;
                const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
                return remember(fd, std::move(pending));
            }
            replaced = identityOf(st);
            pending.mode = st.st_mode & 07777;
            pending.keepMode = true;
        }

        // Unnamed until it is whole, so that even a killed process leaves nothing. It
        // can be linked in later only through /proc, or with root's privilege.
        const bool linkable = ::access("/proc/self/fd", X_OK) == 0 || ::geteuid() == 0;
        int fd = linkable ? ::open(folderOf(pending.target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666) : -1;
        if (fd < 0 && (!linkable || errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            // The file system keeps no unnamed files: a named one, removed on failure.
            fd = createNamedTemporary(pending);
        }
        if (fd >= 0 && pending.keepMode && ::fchmod(fd, pending.mode) != 0) {
            discard(fd, pending);
            return noHandle;
        }
        return remember(fd, std::move(pending));
    }

    bool commitReplacement(Handle file) override
    {
        const int fd = descriptor(file);
        Pending pending = take(fd);
        if (pending.inPlace)
            return close(file);

        std::string& named = pending.temporary;
        if (named.empty() && !linkUnnamed(fd, pending)) {
            ::close(fd);
            return false;
        }
        // Closed before it takes the name: an error that shows only now keeps it out.
        if (!close(file) || !moveOver(named, pending)) {
            ::unlink(named.c_str());
            return false;
        }
        return true;
    }

    // Gives the finished file the container's name in one step. Over a container that
    // stood there, the two swap names and the old one is removed after: a plain rename
    // over it would make some file systems (ext4's replace-by-rename heuristic) write
    // the whole new file out before returning.
    static bool moveOver(const std::string& named, const Pending& pending)
    {
        if (pending.keepMode &&
            ::renameat2(AT_FDCWD, named.c_str(), AT_FDCWD, pending.target.c_str(), RENAME_EXCHANGE) == 0) {
            ::unlink(named.c_str());  // now the old container
            return true;
        }
        return ::rename(named.c_str(), pending.target.c_str()) == 0;
    }

    void abandonReplacement(Handle file) override
    {
        const int fd = descriptor(file);
        Pending pending = take(fd);
        if (pending.inPlace) {
            ::close(fd);
            return;
        }
        discard(fd, pending);
    }

    FolderStatus makeFolder(const char* path) override
    {
        if (::mkdir(path, 0777) == 0)
            return FolderStatus::created;
        return errno == EEXIST ? FolderStatus::exists : FolderStatus::failed;
    }

    EnterStatus openFolder(const char* path, Handle& folder) override
    {
        const int fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOTDIR ? EnterStatus::notFolder : EnterStatus::refused;
        folder = fd;
        return EnterStatus::entered;
    }

    FolderStatus makeFolderIn(Handle parent, const char* name, const char*) override
    {
        if (::mkdirat(descriptor(parent), name, 0777) == 0)
            return FolderStatus::created;
        return errno == EEXIST ? FolderStatus::exists : FolderStatus::failed;
    }

    EnterStatus enterFolder(Handle parent, const char* name, const char*, Handle& folder) override
    {
        // A single component with O_NOFOLLOW: a link at the name is never crossed.
        const int fd = ::openat(descriptor(parent), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            folder = fd;
            return EnterStatus::entered;
        }
        struct stat st;
        if (::fstatat(descriptor(parent), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode) ||
            S_ISDIR(st.st_mode))
            return EnterStatus::refused;
        return EnterStatus::notFolder;
    }

    Handle openParent(Handle child) override
    {
        return handleOf(::openat(descriptor(child), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }

    FileIdentity folderIdentity(Handle folder) override
    {
        struct stat st;
        return ::fstat(descriptor(folder), &st) == 0 ? identityOf(st) : FileIdentity{};
    }

    Handle createFileIn(Handle folder, const char* name, const char*) override
    {
        const int at = descriptor(folder);
        const int fresh = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(at, name, fresh, 0666);
        if (fd >= 0 || errno != EEXIST)
            return handleOf(fd);

        struct stat st;
        if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            return noHandle;
        if (S_ISREG(st.st_mode)) {
            // O_NONBLOCK: should a FIFO take the name meanwhile, the open does not wait
            // for a reader, and the check below turns it away.
            fd = ::openat(at, name, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
                ::close(fd);
                return noHandle;
            }
            return handleOf(fd);
        }
        // A link, FIFO, socket or device: gone, and a regular file in its place.
        if (::unlinkat(at, name, 0) != 0)
            return noHandle;
        return handleOf(::openat(at, name, fresh, 0666));
    }

    void closeFolder(Handle folder) override { ::close(descriptor(folder)); }

    ListStatus openListing(const char* path, Handle& listing) override
    {
        int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
            return errno == ENOENT ? ListStatus::missing : ListStatus::failed;

        // Owned here until handed out, so a failure (or a bad_alloc on the way to the
        // command's memory check) closes the folder again.
        std::unique_ptr<SortedListing> sorted(new SortedListing);
        sorted->folder = folder;
        struct stat st;
        if (::fstat(folder, &st) != 0 || !readSorted(*sorted))
            return ListStatus::failed;
        sorted->id = identityOf(st);
        listing = reinterpret_cast<Handle>(sorted.release());
        return ListStatus::opened;
    }

    FileIdentity listingIdentity(Handle listing) override { return asListing(listing).id; }

    bool nextEntry(Handle listing, ListedEntry& entry) override
    {
        SortedListing& sorted = asListing(listing);
        if (sorted.next == sorted.entries.size())
            return false;
        const SortedListing::Entry& listed = sorted.entries[sorted.next++];
        const char* name = sorted.names.data() + listed.start;
        entry.name = name;
        entry.shortName = {};
        switch (listed.type) {
        case DT_REG:
        case DT_DIR:
            // The listing tells the kind, and the inode on the folder's device tells
            // which file it is: no stat needed.
            entry.kind = listed.type == DT_REG ? EntryKind::file : EntryKind::folder;
            entry.id = {sorted.id.device, static_cast<std::uint64_t>(listed.node), true};
            return true;
        case DT_LNK:
        case DT_UNKNOWN:
            break;
        default:
            entry.kind = EntryKind::other;
            entry.id = {};
            return true;
        }
        // Links are followed: the container has no link entries, so a link is stored
        // as what it leads to. One that leads nowhere is `other`.
        struct stat st;
        if (::fstatat(sorted.folder, name, &st, 0) == 0) {
            entry.kind = kindOf(st);
            entry.id = identityOf(st);
        } else {
            entry.kind = EntryKind::other;
            entry.id = {};
        }
        return true;
    }

    Handle openListed(Handle listing, const char* name, const char*) override
    {
        return handleOf(::openat(asListing(listing).folder, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }

    void suspendListing(Handle listing) override
    {
        SortedListing& sorted = asListing(listing);
        if (sorted.folder >= 0)
            ::close(sorted.folder);
        sorted.folder = -1;
    }

    bool resumeListing(Handle listing, const char* path) override
    {
        SortedListing& sorted = asListing(listing);
        sorted.folder = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        return sorted.folder >= 0 && ::fstat(sorted.folder, &st) == 0 && identityOf(st).sameAs(sorted.id);
    }

    void closeListing(Handle listing) override { delete &asListing(listing); }

private:
    Handle remember(int fd, Pending pending)
    {
        if (fd < 0)
            return noHandle;
        pending_[fd] = std::move(pending);
        return fd;
    }

    Pending take(int fd)
    {
        auto it = pending_.find(fd);
        Pending pending = std::move(it->second);
        pending_.erase(it);
        return pending;
    }

    static int createNamedTemporary(Pending& pending)
    {
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            std::string name = temporaryNameFor(pending.target, attempt);
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                pending.temporary = std::move(name);
                return fd;
            }
            if (errno != EEXIST)
                return -1;
        }
        return -1;
    }

    // Gives an unnamed file a temporary name beside its target, from which a rename
    // moves it in whole.
    static bool linkUnnamed(int fd, Pending& pending)
    {
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            std::string name = temporaryNameFor(pending.target, attempt);
            // AT_EMPTY_PATH needs a privilege; the /proc path works for anyone.
            if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ||
                ::linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                pending.temporary = std::move(name);
                return true;
            }
            if (errno != EEXIST)
                return false;
        }
        return false;
    }

    static void discard(int fd, const Pending& pending)
    {
        ::close(fd);
        if (!pending.temporary.empty())
            ::unlink(pending.temporary.c_str());
    }

    static SortedListing& asListing(Handle h) { return *reinterpret_cast<SortedListing*>(h); }

    // Reads every name of the folder and sorts them by their bytes.
    static bool readSorted(SortedListing& sorted)
    {
        int again = ::dup(sorted.folder);
        if (again < 0)
            return false;
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(again), ::closedir);
        if (!dir) {
            ::close(again);
            return false;
        }
        bool ok = true;
        errno = 0;
        while (dirent* d = ::readdir(dir.get())) {
            std::string_view name = d->d_name;
            if (name == "." || name == "..")
                continue;
            if (sorted.names.size() + name.size() + 1 > UINT32_MAX) {
                ok = false;
                break;
            }
            sorted.entries.push_back({static_cast<std::uint32_t>(sorted.names.size()), d->d_type, d->d_ino});
            sorted.names.append(name);
            sorted.names.push_back('\0');
        }
        if (errno != 0)
            ok = false;
        const char* base = sorted.names.data();
        std::sort(sorted.entries.begin(), sorted.entries.end(),
                  [base](const SortedListing::Entry& a, const SortedListing::Entry& b) {
                      return std::strcmp(base + a.start, base + b.start) < 0;
                  });
        return ok;
    }

    // Containers being written, by descriptor: their state stays here, so the walks
    // see an ordinary file.
    std::map<int, Pending> pending_;
};

}  // namespace

FileSystem& nativeFileSystem()
{
    static PosixFileSystem fs;
    return fs;
}

}  // namespace kelx
