// POSIX file-system services: plain descriptors, listings sorted by name bytes so the
// same tree always packs to the same container, extraction through folder descriptors,
// and containers that take their name only once they are whole.
#include "platform/filesystem.h"
#include "platform/pendingslots.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <poll.h>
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

// What describe() tells of a file, from what fstat found.
FileInfo infoOf(const struct stat& st)
{
    FileInfo info;
    info.kind = kindOf(st);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.id = identityOf(st);
    info.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return info;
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

// Once a signal has come, a thread that would make or move a temporary waits here
// for the handler to end the program.
[[noreturn]] void awaitTheEnd()
{
    for (;;)
        ::pause();
}

// Where a temporary being written stands, for removePendingTemporaries.
struct TemporaryPlace {
    int folder;
    char name[NAME_MAX + 1];
};
// Far more than the threads of any run, the walk's own among them. The slot calls are
// made with the ending signals held off (EndingHeldOff).
constinit PendingSlots<TemporaryPlace, 256, awaitTheEnd> temporarySlots;

// Holds SIGINT, SIGTERM and SIGHUP off this thread for its life: a thread that holds a
// slot busy must never run the handler that waits for that slot. A signal that comes
// meanwhile goes to another thread, or waits here until the end.
class EndingHeldOff {
public:
    EndingHeldOff()
    {
        sigset_t signals;
        sigemptyset(&signals);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&signals, signal);
        pthread_sigmask(SIG_BLOCK, &signals, &previous_);
    }
    EndingHeldOff(const EndingHeldOff&) = delete;
    EndingHeldOff& operator=(const EndingHeldOff&) = delete;
    ~EndingHeldOff() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

// Takes a free slot busy, for a temporary about to be named; -1 where every slot is
// held (ENFILE: a shortage, which the walk waits out).
int takeSlot()
{
    const int slot = temporarySlots.take();
    if (slot < 0)
        errno = ENFILE;
    return slot;
}

// Notes the temporary `name` in `folder` in its busy slot, for removal at a signal.
void nameSlot(int slot, int folder, const char* name)
{
    TemporaryPlace& place = temporarySlots.place(slot);
    place.folder = folder;
    std::memcpy(place.name, name, std::strlen(name) + 1);
    temporarySlots.name(slot);
}

// A container being written: the folder it will stand in, held from start to end so
// that a folder swapped meanwhile cannot send it elsewhere, its name there, what stood
// there, and how it gets there.
struct Pending {
    Pending() = default;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending()
    {
        if (slot >= 0)
            temporarySlots.release(slot);
        if (judged >= 0)
            ::close(judged);
        if (folder >= 0 && ownsFolder)
            ::close(folder);
    }

    bool named() const { return temporary[0] != '\0'; }

    int folder = -1;
    bool ownsFolder = true;  // false for an extracted file, whose folder the walk holds
    bool freshMode = false;  // an extracted file takes a new file's mode, not the old one's
    std::string name;     // in `folder`, any link at the name already followed
    bool inPlace = false;  // a device, written as it is
    bool replacing = false;
    struct stat old = {};  // what it replaces
    // Held open (O_PATH) from the start: what it replaces, which is then the only file
    // it may replace. Held, its number cannot pass to a file made after it went.
    int judged = -1;
    char temporary[NAME_MAX + 1] = {};  // its name in `folder` while it has one
    int slot = -1;                      // where a signal finds the temporary
};

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a container name finally leads to. Relative links stay relative: a folder
// higher up may not be searchable by the user. Only ever used to find the folder of
// a file the kernel has already opened through the same links; that file's identity
// is checked against what this finds.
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

// Writes the decimal digits of `value` at `at`; returns where they end.
char* writeDecimal(char* at, unsigned long value)
{
    char digits[24];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        *at++ = digits[--n];
    return at;
}

// A name beside `base` that no other file holds, which says what it is:
// ".BASE.kel-x-partial-PID-ATTEMPT", BASE cut where the whole would pass NAME_MAX.
// Made without an allocation, in a slot's busy time.
void temporaryNameFor(std::string_view base, unsigned attempt, char (&name)[NAME_MAX + 1])
{
    static constexpr std::string_view marker = ".kel-x-partial-";
    char suffix[64];
    std::memcpy(suffix, marker.data(), marker.size());
    char* end = writeDecimal(suffix + marker.size(), static_cast<unsigned long>(::getpid()));
    *end++ = '-';
    end = writeDecimal(end, attempt);
    const auto suffixSize = static_cast<std::size_t>(end - suffix);
    const std::size_t kept = std::min(base.size(), std::size_t{NAME_MAX} - 1 - suffixSize);
    name[0] = '.';
    std::memcpy(name + 1, base.data(), kept);
    std::memcpy(name + 1 + kept, suffix, suffixSize);
    name[1 + kept + suffixSize] = '\0';
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Closes a descriptor, keeping the errno of the failure that made it go.
void closeKeepingError(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// Opens for real the file that the O_PATH handle `probe` holds, so that no name is
// looked up twice. Where /proc is hidden, `name` in `at` is opened instead, and
// taken only if it is still that file.
int reopen(int probe, int at, const char* name, int flags, const struct stat& expected)
{
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", probe);
    int fd = ::open(self, flags | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    fd = ::openat(at, name, flags | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !sameFile(st, expected))) {
        ::close(fd);
        errno = EAGAIN;  // the name changed under us
        return -1;
    }
    return fd;
}

// Opens `name` in `at` for reading if it is a regular file. A name that is no link is
// opened at once, as the regular file its listing said it was: O_NONBLOCK keeps a FIFO
// swapped in meanwhile from stalling the open, O_NOCTTY a terminal from being taken,
// and what fstat then finds not regular is closed unread. A link is followed, as
// packing stores a link as what it leads to, but only once an O_PATH handle has shown
// what it leads to is a regular file: no link leads kel-x to open a device (which for
// some, such as a tape, does something) or a FIFO.
// `st` is left as the opened file was found, so that no one looks at it again.
int openRegular(int at, const char* name, struct stat& st)
{
    const int direct = ::openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (direct >= 0) {
        const bool described = ::fstat(direct, &st) == 0;
        if (described && S_ISREG(st.st_mode))
            return direct;
        const int why = !described ? errno : S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        ::close(direct);
        errno = why;
        return -1;
    }
    if (errno != ELOOP)
        return -1;
    const int probe = ::openat(at, name, O_PATH | O_CLOEXEC);
    if (probe < 0)
        return -1;
    int fd = -1;
    if (::fstat(probe, &st) == 0) {
        if (S_ISREG(st.st_mode))
            fd = reopen(probe, at, name, O_RDONLY | O_NONBLOCK, st);
        else
            errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    }
    closeKeepingError(probe);
    return fd;
}

// The process's file-creation mask, read where the system tells it: setting it to
// learn it would change it for every other thread meanwhile.
mode_t creationMask()
{
#if defined(__EMSCRIPTEN__)
    return 022;  // the web page's files have no mask of their own (umask tells 0777)
#else
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[2048];
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n > 0) {
            text[n] = '\0';
            if (const char* at = std::strstr(text, "\nUmask:"))
                return static_cast<mode_t>(std::strtoul(at + 7, nullptr, 8)) & 0777;
        }
    }
    static const mode_t once = [] {
        const mode_t mask = ::umask(022);
        ::umask(mask);
        return mask;
    }();
    return once;
#endif
}

class PosixFileSystem final : public FileSystem {
public:
    char separator() const override { return '/'; }
    NameRules nameRules() const override { return NameRules::posix; }
    std::size_t longestPath() const override { return PATH_MAX - 1; }
    // Innermost folders kept open while extracting; deeper trees reopen through "..".
    std::size_t folderWindow() const override { return 8; }

    std::string lastError() const override { return errno ? std::strerror(errno) : std::string(); }
    int lastErrorCode() const override { return errno; }
    bool lastErrorIsShortage() const override { return errno == EMFILE || errno == ENFILE || errno == ENOMEM; }
    bool lastErrorIsFullDisk() const override { return errno == ENOSPC || errno == EDQUOT; }

    Handle openRead(const char* path, OpenMode mode) override
    {
        if (mode == OpenMode::guard) {
            struct stat st;
            return handleOf(openRegular(AT_FDCWD, path, st));
        }
        return handleOf(::open(path, O_RDONLY | O_CLOEXEC));
    }

    // In TMPDIR (else /tmp): unnamed where the file system allows, else named for a
    // moment, private to this user.
    Handle openScratch() override
    {
        const std::string in = scratchFolder();
#if defined(O_TMPFILE)
        if (const int fd = ::open(in.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); fd >= 0)
            return handleOf(fd);
#endif
        std::string name = in + "/kel-x-scratch-XXXXXX";
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(name.c_str());
        return handleOf(fd);
    }

    std::string scratchFolder() const override
    {
        const char* folder = std::getenv("TMPDIR");
        return folder && *folder ? folder : "/tmp";
    }

    bool describe(Handle file, FileInfo& info) override
    {
        struct stat st;
        if (::fstat(descriptor(file), &st) != 0)
            return false;
        info = infoOf(st);
        return true;
    }

    std::size_t read(Handle file, void* data, std::size_t size) override
    {
        auto* at = static_cast<char*>(data);
        return whole(size, [&](std::size_t done) { return ::read(descriptor(file), at + done, size - done); });
    }

    std::size_t readAt(Handle file, std::uint64_t offset, void* data, std::size_t size) override
    {
        auto* at = static_cast<char*>(data);
#if defined(__EMSCRIPTEN__)
        // Debian's emscripten (3.1.6) hands pread only the low 32 bits of its offset,
        // signed, so the web page failed every read past 2 GiB of a container; its seek
        // takes all 64. The page's module runs on one thread, and the file's own position
        // is put back.
        const int fd = descriptor(file);
        const off_t position = ::lseek(fd, 0, SEEK_CUR);
        const std::size_t moved = whole(size, [&](std::size_t done) {
            if (::lseek(fd, static_cast<off_t>(offset + done), SEEK_SET) < 0)
                return static_cast<ssize_t>(-1);
            return ::read(fd, at + done, size - done);
        });
        if (position >= 0) {
            const int failure = errno;
            ::lseek(fd, position, SEEK_SET);
            errno = failure;
        }
        return moved;
#else
        return whole(size, [&](std::size_t done) {
            return ::pread(descriptor(file), at + done, size - done, static_cast<off_t>(offset + done));
        });
#endif
    }

    CopyOutcome copyRange(Handle from, std::uint64_t fromOffset, Handle to, std::size_t size) override
    {
#if defined(__EMSCRIPTEN__)
        // The web page's files have no kernel to copy between them: the buffer copies.
        (void)from;
        (void)fromOffset;
        (void)to;
        (void)size;
        CopyOutcome refused;
        refused.refused = true;
        return refused;
#else
        if (fromOffset == atPosition && !samePageOffset(descriptor(from), descriptor(to)))
            return splicedCopy(descriptor(from), descriptor(to), size);
        CopyOutcome outcome;
        loff_t at = static_cast<loff_t>(fromOffset);
        loff_t* offset = fromOffset == atPosition ? nullptr : &at;
        while (outcome.moved < size) {
            const ssize_t n = ::copy_file_range(descriptor(from), offset, descriptor(to), nullptr,
                                                size - outcome.moved, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && outcome.moved == 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF ||
                 errno == ESPIPE || errno == ETXTBSY || errno == EPERM)) {
                outcome.refused = true;
                return outcome;
            }
            if (n <= 0)
                break;
            outcome.moved += static_cast<std::size_t>(n);
        }
        return outcome;
#endif
    }

    bool truncate(Handle file, std::uint64_t size) override
    {
        return ::ftruncate(descriptor(file), static_cast<off_t>(size)) == 0;
    }

    bool reserve(Handle file, std::uint64_t offset, std::uint64_t size) override
    {
#if defined(__linux__)
        // A hint only: what fails here (a device, a file system without it, a disk too
        // full) shows, if at all, where the bytes are written.
        const int before = errno;
        int r;
        do
            r = ::fallocate(descriptor(file), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                            static_cast<off_t>(size));
        while (r != 0 && errno == EINTR);
        errno = before;
        return r == 0;
#else
        (void)file, (void)offset, (void)size;
        return false;
#endif
    }

    Handle duplicate(std::intptr_t native) override
    {
        return handleOf(::fcntl(static_cast<int>(native), F_DUPFD_CLOEXEC, 0));
    }

    std::size_t readSome(Handle file, void* data, std::size_t size) override
    {
        for (;;) {
            const ssize_t n = ::read(descriptor(file), data, size);
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno != EINTR)
                return 0;
        }
    }

    bool awaitBytes(Handle file, unsigned milliseconds) override
    {
        pollfd watched{descriptor(file), POLLIN, 0};
        // Where poll itself fails for another reason, the read that follows tells why.
        const int ready = ::poll(&watched, 1, static_cast<int>(milliseconds));
        return ready > 0 || (ready < 0 && errno != EINTR);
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

    Handle startReplacement(const char* path, FileIdentity& replaced, Handle& state) override
    {
        replaced = {};
        state = noHandle;
        auto pending = std::make_unique<Pending>();
        const int fd = prepare(path, *pending, replaced);
        if (fd < 0)
            return noHandle;
        state = reinterpret_cast<Handle>(pending.release());
        return fd;
    }

    CommitStatus commitReplacement(Handle file, Handle state) override
    {
        const int fd = descriptor(file);
        const std::unique_ptr<Pending> pending(asPending(state));
        if (pending->inPlace)
            return close(file) ? CommitStatus::done : CommitStatus::failed;

        // The final owner, group and mode come only now, just before the name: until
        // then no one else may read what is being written.
        struct stat self = {};
        if (!settle(fd, *pending) || (pending->replacing && ::fstat(fd, &self) != 0)) {
            discard(fd, *pending);
            return CommitStatus::failed;
        }
        char proc[32];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        // From its naming until it is gone, over the name or not, the temporary's
        // slot is held busy: a signal's cleanup waits for it, and none comes here.
        const EndingHeldOff held;
        if (pending->named())
            temporarySlots.hold(pending->slot);
        else if (!linkUnnamed(fd, *pending, proc)) {
            discard(fd, *pending);
            return CommitStatus::failed;
        }
        // Closed before it takes the name: an error that shows only now keeps it out.
        CommitStatus status = CommitStatus::failed;
        if (close(file))
            status = moveOver(*pending, self);
        else
            removeKeepingError(pending->folder, pending->temporary);
        temporarySlots.release(std::exchange(pending->slot, -1));
        return status;
    }

    void abandonReplacement(Handle file, Handle state) override
    {
        const std::unique_ptr<Pending> pending(asPending(state));
        if (pending->inPlace)
            ::close(descriptor(file));
        else
            discard(descriptor(file), *pending);
    }

    Handle takeName(const char* path, FileIdentity& made) override
    {
        // O_EXCL: nothing at the name is opened or followed, a link included.
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) != 0) {
            const int saved = errno;
            ::unlink(path);
            ::close(fd);
            errno = saved;
            return noHandle;
        }
        made = fd >= 0 ? identityOf(st) : FileIdentity{};
        return handleOf(fd);
    }

    void giveNameBack(const char* path, const FileIdentity& made) override
    {
        struct stat there;
        if (::lstat(path, &there) == 0 && identityOf(there).sameAs(made))
            ::unlink(path);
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

    Handle createFileIn(Handle folder, const char* name, const char*, const FileIdentity& keep,
                        Handle& state) override
    {
        state = noHandle;
        const int at = descriptor(folder);
        const int fd = ::openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return handleOf(fd);

        // Never written into: a hard link there would carry the bytes to its other
        // names, outside the target; a link, FIFO or device would lead elsewhere. A
        // new file takes the name once it is whole, as a container does, and only
        // from what is judged here, which is held till then.
        auto pending = std::make_unique<Pending>();
        pending->judged = ::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (pending->judged < 0 || ::fstat(pending->judged, &st) != 0)
            return noHandle;
        if (S_ISDIR(st.st_mode) || keep.sameAs(identityOf(st))) {
            errno = S_ISDIR(st.st_mode) ? EISDIR : EBUSY;
            return noHandle;
        }
        pending->folder = at;
        pending->ownsFolder = false;
        pending->freshMode = true;
        pending->replacing = true;
        pending->old = st;
        pending->name = name;
        const int made = createTemporary(*pending);
        if (made < 0)
            return noHandle;
        state = reinterpret_cast<Handle>(pending.release());
        return made;
    }

    CommitStatus finishFileIn(Handle file, Handle state) override
    {
        if (state == noHandle)
            return close(file) ? CommitStatus::done : CommitStatus::failed;
        // With the mode a file made at the name would have, not the one it replaces:
        // as a file extracted anew.
        return commitReplacement(file, state);
    }

    void abandonFileIn(Handle file, Handle state) override
    {
        if (state == noHandle)
            ::close(descriptor(file));
        else
            abandonReplacement(file, state);
    }

    void removeFileIn(Handle folder, const char* name, const char*) override
    {
        ::unlinkat(descriptor(folder), name, 0);
    }

    FileIdentity identityIn(Handle folder, const char* name, const char*) override
    {
        struct stat st;
        return ::fstatat(descriptor(folder), name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? identityOf(st) : FileIdentity{};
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
        struct stat st;
        return handleOf(openRegular(asListing(listing).folder, name, st));
    }

    // The opening has looked at the file already: what it found describes it.
    bool openListedDescribed(Handle listing, const char* name, const char*, Handle& file, FileInfo& info) override
    {
        struct stat st;
        file = handleOf(openRegular(asListing(listing).folder, name, st));
        if (file == noHandle)
            return false;
        info = infoOf(st);
        return true;
    }

    OtherKind otherKind(Handle listing, const char* name, const char*, std::string& target) override
    {
        const int folder = asListing(listing).folder;
        struct stat st;
        if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return OtherKind::unknown;
        if (S_ISLNK(st.st_mode)) {
            target.resize(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
            const ssize_t n = ::readlinkat(folder, name, target.data(), target.size());
            target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            if (::fstatat(folder, name, &st, 0) != 0) {
                if (errno == ELOOP)
                    return OtherKind::linkLoop;
                return errno == ENOENT || errno == ENOTDIR ? OtherKind::danglingLink : OtherKind::unknown;
            }
        }
        if (S_ISFIFO(st.st_mode))
            return OtherKind::fifo;
        if (S_ISSOCK(st.st_mode))
            return OtherKind::socket;
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            return OtherKind::device;
        return OtherKind::unknown;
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
    static Pending* asPending(Handle h) { return reinterpret_cast<Pending*>(h); }

    // Whether the positions of two files stand at the same offset within a page, where
    // the kernel's copy moves whole pages.
    static bool samePageOffset(int from, int to)
    {
        const off_t a = ::lseek(from, 0, SEEK_CUR);
        const off_t b = ::lseek(to, 0, SEEK_CUR);
        return a < 0 || b < 0 || a % pageSize == b % pageSize;
    }

    // Moves bytes from `from`'s position to `to`'s through a pipe: the file's pages go
    // into the pipe by reference and are copied once, into `to`, where the kernel's
    // own copy between offsets that differ within a page goes a byte at a time, and the
    // transfer buffer copies twice (docs/development.md has the figures).
    static CopyOutcome splicedCopy(int from, int to, std::size_t size)
    {
        CopyOutcome outcome;
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            outcome.refused = true;
            return outcome;
        }
        ::fcntl(pipe[1], F_SETPIPE_SZ, static_cast<int>(pipeSize));  // a smaller pipe serves too
        const auto refusal = [] { return errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF; };
        while (outcome.moved < size) {
            const ssize_t in = ::splice(from, nullptr, pipe[1], nullptr, std::min(size - outcome.moved, pipeSize), 0);
            if (in < 0 && errno == EINTR)
                continue;
            if (in < 0 && outcome.moved == 0 && refusal())
                outcome.refused = true;
            if (in <= 0)
                break;
            for (ssize_t left = in; left > 0;) {
                const ssize_t out = ::splice(pipe[0], nullptr, to, nullptr, static_cast<std::size_t>(left), 0);
                if (out < 0 && errno == EINTR)
                    continue;
                if (out <= 0) {
                    // Nothing written yet and refused: the file goes back to where it
                    // stood, for the bytes to move through memory instead.
                    if (out < 0 && outcome.moved == 0 && left == in && refusal() &&
                        ::lseek(from, -in, SEEK_CUR) >= 0)
                        outcome.refused = true;
                    closeKeepingError(pipe[0]);
                    closeKeepingError(pipe[1]);
                    return outcome;
                }
                left -= out;
                outcome.moved += static_cast<std::size_t>(out);
            }
        }
        closeKeepingError(pipe[0]);
        closeKeepingError(pipe[1]);
        return outcome;
    }

    static constexpr off_t pageSize = 4096;
    static constexpr std::size_t pipeSize = 1 << 20;

    // Finds the folder and name a container goes to, and opens the file it is
    // written into: a new one, unnamed where it can be, else under a temporary name;
    // or the device at the name itself.
    static int prepare(const char* path, Pending& pending, FileIdentity& replaced)
    {
        // The kernel follows the name, so that its protections against planted links
        // apply: a link it refuses to follow is refused here too.
        const int probe = ::open(path, O_PATH | O_CLOEXEC);
        if (probe < 0) {
            struct stat st;
            if (errno != ENOENT || ::lstat(path, &st) == 0)
                return -1;  // refused; or a link that leads nowhere, which is not ours to follow
            pending.folder = ::open(folderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            pending.name = baseOf(path);
        } else {
            const int fd = prepareOver(probe, path, pending, replaced);
            // The file to replace stays held till the end, as the one it may replace.
            if (pending.replacing)
                pending.judged = probe;
            else
                closeKeepingError(probe);
            if (fd >= 0 || pending.inPlace || pending.folder < 0)
                return fd;
        }
        if (pending.folder < 0)
            return -1;
        return createTemporary(pending);
    }

    // What the kernel found at the container's name decides: a device is written in
    // place, a regular file is replaced, anything else is refused. -1 with the
    // folder left unset on failure; -1 with the folder set where a temporary is to be
    // made.
    static int prepareOver(int probe, const char* path, Pending& pending, FileIdentity& replaced)
    {
        struct stat st;
        if (::fstat(probe, &st) != 0)
            return -1;
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            // A pipe, a socket or a terminal cannot take the header at the end; a
            // device that can be sought (/dev/null) is written into as it is.
            if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
                errno = ESPIPE;
                return -1;
            }
            const int fd = reopen(probe, AT_FDCWD, path, O_WRONLY | O_NOCTTY, st);
            if (fd >= 0 && ::lseek(fd, 0, SEEK_CUR) < 0) {
                closeKeepingError(fd);
                return -1;
            }
            pending.inPlace = fd >= 0;
            return fd;
        }
        const std::string target = followLinks(path);
        const int folder = ::open(folderOf(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
            return -1;
        const std::string name = baseOf(target);
        struct stat there;
        if (::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(there, st)) {
            ::close(folder);
            errno = EAGAIN;  // the links changed under us
            return -1;
        }
        // A container the user may not write is not theirs to replace; root may, as
        // root may write it.
        if (::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0) {
            closeKeepingError(folder);
            return -1;
        }
        pending.folder = folder;
        pending.name = name;
        pending.replacing = true;
        pending.old = st;
        replaced = identityOf(st);
        return -1;
    }

    // Unnamed until it is whole, so that even a killed process leaves nothing; it can
    // be linked in later only through /proc, or with root's privilege. Else a named
    // temporary, removed on failure. Either is the user's alone until it is whole.
    //
    // An extracted file's unnamed temporary is made with a new file's mode, the mask
    // applied by the kernel as for a file made at its name, so that it needs no mode
    // of its own later: no one else can open a file that has no name.
    static int createTemporary(Pending& pending)
    {
        // Asked once a process: whether /proc is there does not change while it runs.
        static const bool linkable = ::access("/proc/self/fd", X_OK) == 0 || ::geteuid() == 0;
        const mode_t unnamedMode = pending.freshMode ? 0666 : 0600;
        const int fd = linkable ? ::openat(pending.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, unnamedMode) : -1;
        if (fd >= 0 || (linkable && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
            return fd;
        const EndingHeldOff held;
        const int slot = takeSlot();
        if (slot < 0)
            return -1;
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            temporaryNameFor(pending.name, attempt, pending.temporary);
            const int named =
                ::openat(pending.folder, pending.temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (named >= 0) {
                nameSlot(slot, pending.folder, pending.temporary);
                pending.slot = slot;
                return named;
            }
            if (errno != EEXIST)
                break;
        }
        pending.temporary[0] = '\0';
        temporarySlots.release(slot);
        return -1;
    }

    // Gives the new container the owner, group and mode of the one it replaces, or a
    // new container's mode. Where the group cannot be kept, the group and others get
    // no access rather than that of a group the old one did not have.
    static bool settle(int fd, const Pending& pending)
    {
        if (pending.freshMode && !pending.named())
            return true;  // made with its mode (createTemporary)
        if (!pending.replacing || pending.freshMode)
            return ::fchmod(fd, 0666 & ~creationMask()) == 0;
        mode_t mode = pending.old.st_mode & 07777;
        if (::fchown(fd, pending.old.st_uid, pending.old.st_gid) != 0 &&
            ::fchown(fd, static_cast<uid_t>(-1), pending.old.st_gid) != 0)
            mode &= ~static_cast<mode_t>(077);
        return ::fchmod(fd, mode) == 0;
    }

    // Gives an unnamed file a temporary name beside its target, from which it moves
    // in whole, through `proc`, its path in /proc. Its slot is left busy, for the
    // caller to let go once the temporary is gone.
    static bool linkUnnamed(int fd, Pending& pending, const char* proc)
    {
        const int slot = takeSlot();
        if (slot < 0)
            return false;
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            temporaryNameFor(pending.name, attempt, pending.temporary);
            // AT_EMPTY_PATH needs a privilege; the /proc path works for anyone.
            if (::linkat(fd, "", pending.folder, pending.temporary, AT_EMPTY_PATH) == 0 ||
                ::linkat(AT_FDCWD, proc, pending.folder, pending.temporary, AT_SYMLINK_FOLLOW) == 0) {
                pending.slot = slot;
                return true;
            }
            if (errno != EEXIST)
                break;
        }
        pending.temporary[0] = '\0';
        temporarySlots.release(slot);
        return false;
    }

    // Swaps the names `from` and `to` in `folder` (Linux's renameat2), and renames
    // `from` to `to` only where nothing holds `to`. Where the platform has neither
    // (the web page's), they fail with ENOSYS.
    static int exchange(int folder, const char* from, const char* to)
    {
#if defined(RENAME_EXCHANGE)
        return ::renameat2(folder, from, folder, to, RENAME_EXCHANGE);
#else
        (void)folder, (void)from, (void)to;
        errno = ENOSYS;
        return -1;
#endif
    }
    static int renameToFree(int folder, const char* from, const char* to)
    {
#if defined(RENAME_NOREPLACE)
        return ::renameat2(folder, from, folder, to, RENAME_NOREPLACE);
#else
        (void)folder, (void)from, (void)to;
        errno = ENOSYS;
        return -1;
#endif
    }
    // Whether a rename's flag was refused, as by a file system that does not take it
    // (EINVAL) or a kernel without the call.
    static bool flagRefused(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

    static void removeKeepingError(int folder, const char* name)
    {
        const int saved = errno;
        ::unlinkat(folder, name, 0);
        errno = saved;
    }

    static bool standing(int folder, const char* name, struct stat& st)
    {
        return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    }

    // Gives the finished file its name, within the folder held since the start, if
    // what stands there is still what stood there then: the file it replaces, or
    // nothing. Unless done, the temporary is gone after.
    static CommitStatus moveOver(const Pending& pending, const struct stat& self)
    {
        if (!pending.replacing)
            return moveToFree(pending.folder, pending.temporary, pending.name.c_str());
        return swapOver(pending, self);
    }

    // Over the file judged at the start, the two swap names and the old one is
    // removed after: a plain rename over it would make some file systems (ext4's
    // replace-by-rename heuristic) write the whole new file out before returning. What
    // the swap brought out is checked, and anything but that file (a document saved
    // meanwhile, a folder, a link) gets its name back. The judged file, held since the
    // start, has its blocks freed only when that hold goes, after: so removing its name
    // is quick, and the instant in which a kill would leave it under the temporary
    // name stays short.
    static CommitStatus swapOver(const Pending& pending, const struct stat& self)
    {
        const int folder = pending.folder;
        const char* from = pending.temporary;
        const char* to = pending.name.c_str();
        struct stat out;
        if (exchange(folder, from, to) != 0) {
            // Gone meanwhile, and nothing in its place: the name is free again.
            if (errno == ENOENT && !standing(folder, to, out))
                return moveToFree(folder, from, to);
            if (!flagRefused(errno))
                return removed(folder, from, CommitStatus::failed);
            // A file system that cannot swap: what stands at the name is looked at
            // just before a plain rename over it, which leaves another program an
            // instant to put something there.
            if (!standing(folder, to, out))
                return errno == ENOENT ? moveToFree(folder, from, to) : removed(folder, from, CommitStatus::failed);
            if (!sameFile(out, pending.old))
                return removed(folder, from, CommitStatus::nameTaken);
            if (::renameat(folder, from, folder, to) == 0)
                return CommitStatus::done;
            return removed(folder, from, CommitStatus::failed);
        }
        if (standing(folder, from, out) && sameFile(out, pending.old)) {
            ::unlinkat(folder, from, 0);  // the file replaced
            return CommitStatus::done;
        }
        // Something else took the name meanwhile: it gets it back, and the new file,
        // if it is what the second swap brought out, goes.
        if (exchange(folder, from, to) == 0 && standing(folder, from, out) && sameFile(out, self))
            ::unlinkat(folder, from, 0);
        errno = EEXIST;
        return CommitStatus::nameTaken;
    }

    // Gives the finished file a name where nothing stood at the start, only if nothing
    // stands there now either.
    static CommitStatus moveToFree(int folder, const char* from, const char* to)
    {
        if (renameToFree(folder, from, to) == 0)
            return CommitStatus::done;
        if (errno == EEXIST)
            return removed(folder, from, CommitStatus::nameTaken);
        if (!flagRefused(errno))
            return removed(folder, from, CommitStatus::failed);
        // A file system without the flag: a hard link too is made only at a free name.
        if (::linkat(folder, from, folder, to, 0) == 0) {
            ::unlinkat(folder, from, 0);
            return CommitStatus::done;
        }
        if (errno == EEXIST)
            return removed(folder, from, CommitStatus::nameTaken);
        if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK)
            return removed(folder, from, CommitStatus::failed);
        // Nor hard links (a FAT volume): the name is looked at just before a plain
        // rename, which leaves another program an instant to put something there.
        struct stat there;
        if (standing(folder, to, there))
            return removed(folder, from, CommitStatus::nameTaken);
        if (errno != ENOENT || ::renameat(folder, from, folder, to) != 0)
            return removed(folder, from, CommitStatus::failed);
        return CommitStatus::done;
    }

    // Removes the temporary `name` after a commit that did not give it the name;
    // returns `status`, with errno telling why (EEXIST where the name was taken).
    static CommitStatus removed(int folder, const char* name, CommitStatus status)
    {
        if (status == CommitStatus::nameTaken)
            errno = EEXIST;
        removeKeepingError(folder, name);
        return status;
    }

    static void discard(int fd, const Pending& pending)
    {
        closeKeepingError(fd);
        if (pending.named())
            removeKeepingError(pending.folder, pending.temporary);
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
};

}  // namespace

FileSystem& nativeFileSystem()
{
    static PosixFileSystem fs;
    return fs;
}

void removePendingTemporaries() noexcept
{
    // A temporary being named or moved on another thread, which holds these signals
    // off meanwhile, is named or gone in a moment.
    temporarySlots.endAll([](const TemporaryPlace& place) { ::unlinkat(place.folder, place.name, 0); });
}

}  // namespace kelx
