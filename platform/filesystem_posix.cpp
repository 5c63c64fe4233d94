// POSIX file-system services: plain descriptors, listings sorted by name bytes so the
// same tree always packs to the same container.
#include "platform/filesystem.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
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
// in one text block with an offset table: two allocations per folder, none per entry.
struct SortedListing {
    ~SortedListing()
    {
        if (folder >= 0)
            ::close(folder);
    }

    int folder = -1;
    std::string names;                 // each name followed by a NUL
    std::vector<std::uint32_t> starts; // offsets into `names`, in sorted order
    std::size_t next = 0;
};

class PosixFileSystem final : public FileSystem {
public:
    char separator() const override { return '/'; }
    NameRules nameRules() const override { return NameRules::posix; }

    FolderStatus makeFolder(const char* path) override
    {
        if (::mkdir(path, 0777) == 0)
            return FolderStatus::created;
        return errno == EEXIST ? FolderStatus::exists : FolderStatus::failed;
    }

    bool isLink(const char* path) override
    {
        struct stat st;
        return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
    }

    Handle openRead(const char* path) override
    {
        // O_NONBLOCK: a FIFO that slipped in after the listing must not stall the walk.
        int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return noHandle;
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return fd;
    }

    Handle createFile(const char* path, LinkPolicy links) override
    {
        const int mode = 0666;
        if (links == LinkPolicy::follow)
            return openOrFail(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));

        int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno == ELOOP) {
            // A link stands at the name: replace it rather than write where it points.
            if (::unlink(path) != 0)
                return noHandle;
            fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        }
        return openOrFail(fd);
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

    ListStatus openListing(const char* path, Handle& listing) override
    {
        int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
            return errno == ENOENT ? ListStatus::missing : ListStatus::failed;

        // Owned here until handed out, so a failure (or a bad_alloc on the way to the
        // command's memory check) closes the folder again.
        std::unique_ptr<SortedListing> sorted(new SortedListing);
        sorted->folder = folder;
        if (!readSorted(*sorted))
            return ListStatus::failed;
        listing = reinterpret_cast<Handle>(sorted.release());
        return ListStatus::opened;
    }

    FileIdentity listingIdentity(Handle listing) override
    {
        struct stat st;
        if (::fstat(asListing(listing).folder, &st) != 0)
            return {};
        return identityOf(st);
    }

    bool nextEntry(Handle listing, ListedEntry& entry) override
    {
        SortedListing& sorted = asListing(listing);
        if (sorted.next == sorted.starts.size())
            return false;
        const char* name = sorted.names.data() + sorted.starts[sorted.next++];
        entry.name = name;
        entry.shortName = {};
        struct stat st;
        // Links are followed: the container has no link entries, so a link is stored
        // as what it leads to. One that leads nowhere is `other`.
        if (::fstatat(sorted.folder, name, &st, 0) == 0) {
            entry.kind = kindOf(st);
            entry.id = identityOf(st);
        } else {
            entry.kind = EntryKind::other;
            entry.id = {};
        }
        return true;
    }

    void closeListing(Handle listing) override
    {
        delete &asListing(listing);
    }

private:
    static Handle openOrFail(int fd) { return fd < 0 ? noHandle : fd; }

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
            sorted.starts.push_back(static_cast<std::uint32_t>(sorted.names.size()));
            sorted.names.append(name);
            sorted.names.push_back('\0');
        }
        if (errno != 0)
            ok = false;
        const char* base = sorted.names.data();
        std::sort(sorted.starts.begin(), sorted.starts.end(),
                  [base](std::uint32_t a, std::uint32_t b) {
                      return std::strcmp(base + a, base + b) < 0;
                  });
        return ok;
    }
};

}  // namespace

FileSystem& nativeFileSystem()
{
    static PosixFileSystem fs;
    return fs;
}

}  // namespace kelx
