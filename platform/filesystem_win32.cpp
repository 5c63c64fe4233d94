// Win32 file-system services: paths in the ANSI code page, as kel-x names files on
// Windows, given to the wide calls (see widePath) so that no path is too long; listings
// in the order FindFirstFileW/FindNextFileW deliver them, and 64-bit file sizes
// throughout.
//
// Extraction works through full paths, but holds every folder
// it extracts into open without FILE_SHARE_DELETE: none of them can be renamed,
// removed or replaced by a junction while the walk is inside it. A name that reaches
// a file or folder only as its 8.3 alias never makes or enters anything there.
#include "platform/filesystem.h"
#include "platform/pendingslots.h"
#include "platform/text_win32.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace kelx {
namespace {

using win32::widePath;

HANDLE asHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }

Handle fromHandle(HANDLE h) { return h == INVALID_HANDLE_VALUE ? noHandle : reinterpret_cast<Handle>(h); }

std::uint64_t combine(DWORD high, DWORD low) { return static_cast<std::uint64_t>(high) << 32 | low; }

FileIdentity identityOf(const BY_HANDLE_FILE_INFORMATION& info)
{
    return {info.dwVolumeSerialNumber, combine(info.nFileIndexHigh, info.nFileIndexLow), true};
}

// Repeats a ReadFile or WriteFile until all `size` bytes have moved, the call fails,
// or (for a read) the file ends; returns how many moved.
template <typename Transfer>
std::size_t whole(std::size_t size, Transfer transfer)
{
    std::size_t done = 0;
    while (done < size) {
        DWORD moved = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        if (!transfer(done, want, moved) || moved == 0)
            break;
        done += moved;
    }
    return done;
}

// A folder's entries, read in full when it is opened, so that no find handle stays
// open while the walk is inside a subfolder.
struct ReadListing {
    struct Entry {
        std::size_t name;   // offsets into `names`
        std::size_t shortName;
        bool folder;
    };
    std::string path;
    std::string names;  // each name followed by a NUL
    std::vector<Entry> entries;
    std::size_t next = 0;
};

// Opens a folder so that it stays where it is while open: others may read and write
// in it, but not rename or remove it.
HANDLE holdFolder(const char* path)
{
    return ::CreateFileW(widePath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
}

// What stands at `path`, a reparse point not followed, as a handle that may only
// tell what it is and lets others do anything meanwhile.
HANDLE openDetails(const std::wstring& path)
{
    return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// What such a handle tells; false where nothing can be opened there.
bool detailsAt(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& details)
{
    const HANDLE existing = openDetails(path);
    if (existing == INVALID_HANDLE_VALUE)
        return false;
    const bool known = ::GetFileInformationByHandle(existing, &details) != 0;
    ::CloseHandle(existing);
    return known;
}
bool detailsAt(const char* path, BY_HANDLE_FILE_INFORMATION& details) { return detailsAt(widePath(path), details); }

// Why kel-x itself refused the last call of this thread that failed with ownRefusal:
// the code carries the bit Windows leaves to applications, so it is no system's.
constexpr DWORD ownRefusal = 0x20000000u | 1;
thread_local std::string refusal;

// Where the last component of `path` (an entry's name) reaches a file or folder only as
// its 8.3 alias, such as QUAR~V2C.DOC for "Quarterly report for the board of directors
// 2025.docx": that entry's own name, which the folder's listing gives for the one
// entry the lookup matched (so another hard link's name is never taken for it). Empty
// where the component is that name, as Windows compares names (without regard to
// case), or where the folder cannot say.
std::wstring aliasedName(const std::wstring& path)
{
    WIN32_FIND_DATAW data;
    const HANDLE find = ::FindFirstFileW(path.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return {};
    ::FindClose(find);
    const std::wstring_view name = std::wstring_view(path).substr(path.find_last_of(L"\\/") + 1);
    if (::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), data.cFileName, -1, TRUE) == CSTR_EQUAL)
        return {};
    return data.cFileName;
}

// Whether `path` reaches what stands there through its 8.3 alias, noting then why
// the call fails: writing there would change a file of another name, and entering
// there would fill a folder of another name.
bool refusedAsAlias(const std::wstring& path)
{
    const DWORD error = ::GetLastError();
    const std::wstring own = aliasedName(path);
    if (own.empty()) {
        ::SetLastError(error);
        return false;
    }
    std::string name;
    win32::toAnsi(own, name);
    refusal = "the short name of \"" + name + "\", which is left as it is";
    ::SetLastError(ownRefusal);
    return true;
}

// The identity of an open file or held folder.
FileIdentity heldIdentity(HANDLE folder)
{
    BY_HANDLE_FILE_INFORMATION details;
    return ::GetFileInformationByHandle(folder, &details) ? identityOf(details) : FileIdentity{};
}

// Once Ctrl-C (or Ctrl-Break, or the console closing) has come, the program waits here
// for the console's handler, on a thread of its own, to end it.
[[noreturn]] void awaitTheEnd()
{
    for (;;)
        ::Sleep(INFINITE);
}

// Where a temporary being written stands, for removePendingTemporaries.
struct TemporaryPlace {
    wchar_t path[2048];
    FileIdentity id;  // of the temporary, set with the path
};
// The program writes on one thread: it takes one slot at a time.
constinit PendingSlots<TemporaryPlace, 64, awaitTheEnd> temporarySlots;

// A container, or a file extracted over another, being written under a temporary name,
// or in place. Each replacement owns its own, so separate threads may each write one.
struct Pending {
    Pending() = default;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending()
    {
        if (slot >= 0)
            temporarySlots.release(slot);
        letGo();
    }

    // Closes the hold on the judged file, before it is replaced.
    void letGo()
    {
        if (hold != INVALID_HANDLE_VALUE)
            ::CloseHandle(std::exchange(hold, INVALID_HANDLE_VALUE));
    }

    std::wstring target;     // as the wide calls take it
    std::wstring temporary;  // empty when written in place
    bool replacing = false;  // over a container, whose ACL, owner and attributes it keeps
    FileIdentity judged;     // what stood at the name at the start, the one file it may
                             // replace; unknown where nothing stood
    // Held open from the start, shared for every use, so that its number cannot pass
    // to a file made after it went (as a host's inode number may, under wine).
    HANDLE hold = INVALID_HANDLE_VALUE;
    int slot = -1;  // where Ctrl-C finds the temporary
};

// Makes the temporary that is to take `pending.target`'s name, beside it and under a
// name that says what it is. It is shared with others as `share` says, and for
// deletion, so that Ctrl-C can remove it while it is open; and it is noted for that
// from before it exists, its slot held as being filled, which the handler waits out.
HANDLE createTemporary(Pending& pending, DWORD share)
{
    const int slot = temporarySlots.take();
    if (slot < 0) {
        ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        wchar_t suffix[48];
        std::swprintf(suffix, std::size(suffix), L".kel-x-partial-%lu-%u", ::GetCurrentProcessId(), attempt);
        pending.temporary = pending.target + suffix;
        file = ::CreateFileW(pending.temporary.c_str(), GENERIC_WRITE, share | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    TemporaryPlace& held = temporarySlots.place(slot);
    if (file != INVALID_HANDLE_VALUE && pending.temporary.size() < std::size(held.path)) {
        std::wmemcpy(held.path, pending.temporary.c_str(), pending.temporary.size() + 1);
        held.id = heldIdentity(file);
        temporarySlots.name(slot);
        pending.slot = slot;
        return file;
    }
    // A path too long for a slot (past 2,047 characters) is written all the same, but
    // Ctrl-C cannot remove it.
    const DWORD error = ::GetLastError();
    if (file == INVALID_HANDLE_VALUE)
        pending.temporary.clear();
    temporarySlots.release(slot);
    ::SetLastError(error);
    return file;
}

// Whether `file` is a temporary this process is writing, which it shares with no one.
bool isOwnTemporary(HANDLE file)
{
    const FileIdentity id = heldIdentity(file);
    return temporarySlots.anyNamed([&](const TemporaryPlace& place) { return place.id.sameAs(id); });
}

// Why a file could not be replaced or opened: a sharing violation where another
// program holds it open without sharing, which the rename reports as access denied.
void noteWhyHeld(const wchar_t* path)
{
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED)
        return;
    const HANDLE probe = ::CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const DWORD probed = probe == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
    if (probe != INVALID_HANDLE_VALUE)
        ::CloseHandle(probe);
    ::SetLastError(probed == ERROR_SHARING_VIOLATION ? probed : error);
}

class Win32FileSystem final : public FileSystem {
public:
    char separator() const override { return '\\'; }
    NameRules nameRules() const override { return NameRules::windows; }
    // The ANSI path calls enforce their own limit.
    std::size_t longestPath() const override { return 32767; }
    // Every folder being extracted into is held: the path length bounds how many.
    std::size_t folderWindow() const override { return SIZE_MAX; }

    std::string lastError() const override
    {
        const DWORD error = ::GetLastError();
        if (!error)
            return {};
        if (error == ownRefusal)
            return refusal;
        // The system's words ("being used by another process") leave the user to guess
        // that it is another program, not kel-x, that holds the file.
        if (error == ERROR_SHARING_VIOLATION)
            return "another program has the file open, and lets no one else use it";
        char text[512];
        DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                   text, sizeof text, nullptr);
        while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.'))
            --n;
        return std::string(text, n);
    }
    // kel-x's own refusals have no system number.
    int lastErrorCode() const override
    {
        const DWORD error = ::GetLastError();
        return error == ownRefusal ? 0 : static_cast<int>(error);
    }

    Handle openRead(const char* path, OpenMode) override
    {
        return fromHandle(::CreateFileW(widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    }

    bool describe(Handle file, FileInfo& info) override
    {
        BY_HANDLE_FILE_INFORMATION details;
        if (!::GetFileInformationByHandle(asHandle(file), &details))
            return false;
        if (::GetFileType(asHandle(file)) != FILE_TYPE_DISK)
            info.kind = EntryKind::other;
        else if (details.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            info.kind = EntryKind::folder;
        else
            info.kind = EntryKind::file;
        info.size = combine(details.nFileSizeHigh, details.nFileSizeLow);
        info.id = identityOf(details);
        // In 100-nanosecond steps since 1601.
        constexpr std::int64_t from1601To1970 = 116'444'736'000'000'000;
        const auto stamp = static_cast<std::int64_t>(
            combine(details.ftLastWriteTime.dwHighDateTime, details.ftLastWriteTime.dwLowDateTime));
        info.modified = (stamp - from1601To1970) * 100;
        return true;
    }

    std::size_t read(Handle file, void* data, std::size_t size) override
    {
        auto* at = static_cast<char*>(data);
        return whole(size, [&](std::size_t done, DWORD want, DWORD& moved) {
            return ::ReadFile(asHandle(file), at + done, want, &moved, nullptr);
        });
    }

    std::size_t readAt(Handle file, std::uint64_t offset, void* data, std::size_t size) override
    {
        auto* at = static_cast<char*>(data);
        return whole(size, [&](std::size_t done, DWORD want, DWORD& moved) {
            // Each read names its own offset, so the position it moves matters to none.
            OVERLAPPED where = {};
            const std::uint64_t from = offset + done;
            where.Offset = static_cast<DWORD>(from);
            where.OffsetHigh = static_cast<DWORD>(from >> 32);
            return ::ReadFile(asHandle(file), at + done, want, &moved, &where);
        });
    }

    bool truncate(Handle file, std::uint64_t size) override
    {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(size);
        return ::SetFilePointerEx(asHandle(file), at, nullptr, FILE_BEGIN) && ::SetEndOfFile(asHandle(file));
    }

    Handle duplicate(std::intptr_t native) override
    {
        HANDLE copy = INVALID_HANDLE_VALUE;
        const HANDLE self = ::GetCurrentProcess();
        if (!::DuplicateHandle(self, reinterpret_cast<HANDLE>(native), self, &copy, GENERIC_READ, FALSE, 0))
            return noHandle;
        return fromHandle(copy);
    }

    std::string scratchFolder() const override
    {
        wchar_t folder[MAX_PATH + 1];
        const DWORD n = ::GetTempPathW(std::size(folder), folder);
        std::string named;
        if (n == 0 || n > MAX_PATH)
            return named;
        // Named as the user would type it: without the separator it ends in.
        (void)win32::toAnsi(std::wstring_view(folder, n > 3 && folder[n - 1] == L'\\' ? n - 1 : n), named);
        return named;
    }

    // In the user's temporary folder, removed by the system once closed.
    Handle openScratch() override
    {
        wchar_t folder[MAX_PATH + 1];
        wchar_t name[MAX_PATH + 1];
        const DWORD n = ::GetTempPathW(std::size(folder), folder);
        if (n == 0 || n > MAX_PATH || ::GetTempFileNameW(folder, L"kel", 0, name) == 0)
            return noHandle;
        return fromHandle(::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    }

    std::size_t write(Handle file, const void* data, std::size_t size) override
    {
        const auto* at = static_cast<const char*>(data);
        return whole(size, [&](std::size_t done, DWORD want, DWORD& moved) {
            return ::WriteFile(asHandle(file), at + done, want, &moved, nullptr);
        });
    }

    bool rewind(Handle file) override
    {
        LARGE_INTEGER start{};
        return ::SetFilePointerEx(asHandle(file), start, nullptr, FILE_BEGIN) != 0;
    }

    bool close(Handle file) override { return ::CloseHandle(asHandle(file)) != 0; }

    Handle startReplacement(const char* path, FileIdentity& replaced, Handle& state) override
    {
        replaced = {};
        state = noHandle;
        // A folder at the name (".", "v1.2") is no container to replace; the file
        // calls below cannot open one, and would go on to write a temporary beside it.
        const std::wstring wide = widePath(path);
        const DWORD kind = ::GetFileAttributesW(wide.c_str());
        if (kind != INVALID_FILE_ATTRIBUTES && (kind & FILE_ATTRIBUTE_DIRECTORY)) {
            ::SetLastError(ERROR_ACCESS_DENIED);
            return noHandle;
        }
        auto pending = std::make_unique<Pending>();
        pending->target = wide;
        const HANDLE existing = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                              nullptr, OPEN_EXISTING, 0, nullptr);
        if (existing != INVALID_HANDLE_VALUE) {
            BY_HANDLE_FILE_INFORMATION details;
            const DWORD type = ::GetFileType(existing);
            const bool regular = type == FILE_TYPE_DISK && ::GetFileInformationByHandle(existing, &details) &&
                                 !(details.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
            if (regular) {
                replaced = identityOf(details);
                pending->replacing = true;
                pending->judged = replaced;
                // A link at the name stays a link: the file it leads to is replaced.
                wchar_t final[2048];
                const DWORD n = ::GetFinalPathNameByHandleW(existing, final, std::size(final), FILE_NAME_NORMALIZED);
                if ((kind & FILE_ATTRIBUTE_REPARSE_POINT) && n > 0 && n < std::size(final))
                    pending->target.assign(final, n);
                pending->hold = existing;
            } else {
                ::CloseHandle(existing);
            }
            if (regular && (details.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
                // Write-protected: not the user's to replace.
                ::SetLastError(ERROR_ACCESS_DENIED);
                return noHandle;
            }
            if (!regular) {
                // A pipe cannot take the header at the end; a device (NUL, CON) is
                // written into as it is, never replaced.
                if (type == FILE_TYPE_PIPE) {
                    ::SetLastError(ERROR_INVALID_FUNCTION);
                    return noHandle;
                }
                const Handle file = createAlways(wide);
                if (file != noHandle)
                    state = reinterpret_cast<Handle>(pending.release());
                return file;
            }
        }
        // Readable by no one while it is written: the packing walk, which meets it in
        // the folder it packs, knows it by its identity alone (openListed).
        const HANDLE file = createTemporary(*pending, 0);
        if (file == INVALID_HANDLE_VALUE)
            return noHandle;
        state = reinterpret_cast<Handle>(pending.release());
        return fromHandle(file);
    }

    CommitStatus commitReplacement(Handle file, Handle state) override
    {
        const std::unique_ptr<Pending> pending(asPending(state));
        if (pending->temporary.empty())
            return close(file) ? CommitStatus::done : CommitStatus::failed;
        // Until the temporary is gone, over the name or not, its slot is held busy:
        // Ctrl-C's cleanup waits for it.
        if (pending->slot >= 0)
            temporarySlots.hold(pending->slot);
        const CommitStatus status = close(file) ? place(*pending) : CommitStatus::failed;
        if (status != CommitStatus::done) {
            const DWORD error = ::GetLastError();
            ::DeleteFileW(pending->temporary.c_str());
            ::SetLastError(error);
        }
        if (pending->slot >= 0)
            temporarySlots.release(std::exchange(pending->slot, -1));
        return status;
    }

    void abandonReplacement(Handle file, Handle state) override
    {
        const std::unique_ptr<Pending> pending(asPending(state));
        close(file);
        if (!pending->temporary.empty())
            ::DeleteFileW(pending->temporary.c_str());
    }

    Handle takeName(const char* path, FileIdentity& made) override
    {
        // CREATE_NEW: nothing at the name is opened, a reparse point included.
        const std::wstring wide = widePath(path);
        const HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        made = file == INVALID_HANDLE_VALUE ? FileIdentity{} : heldIdentity(file);
        if (file != INVALID_HANDLE_VALUE && !made.known) {
            const DWORD error = ::GetLastError();
            ::CloseHandle(file);
            ::DeleteFileW(wide.c_str());
            ::SetLastError(error);
            return noHandle;
        }
        return fromHandle(file);
    }

    void giveNameBack(const char* path, const FileIdentity& made) override
    {
        BY_HANDLE_FILE_INFORMATION there;
        if (detailsAt(path, there) && identityOf(there).sameAs(made))
            ::DeleteFileW(widePath(path).c_str());
    }

    FolderStatus makeFolder(const char* path) override
    {
        if (::CreateDirectoryW(widePath(path).c_str(), nullptr))
            return FolderStatus::created;
        return ::GetLastError() == ERROR_ALREADY_EXISTS ? FolderStatus::exists : FolderStatus::failed;
    }

    EnterStatus openFolder(const char* path, Handle& folder) override
    {
        // The top folder may be a link: it is followed.
        const HANDLE held = ::CreateFileW(widePath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        return classify(held, false, folder);
    }

    FolderStatus makeFolderIn(Handle, const char*, const char* path) override { return makeFolder(path); }

    // A folder whose name reaches another by its 8.3 alias is refused: its entries
    // would land among that one's.
    EnterStatus enterFolder(Handle, const char*, const char* path, Handle& folder) override
    {
        if (refusedAsAlias(widePath(path)))
            return EnterStatus::refused;
        return classify(holdFolder(path), true, folder);
    }

    // Never needed: the window holds every folder (see folderWindow).
    Handle openParent(Handle) override { return noHandle; }

    FileIdentity folderIdentity(Handle folder) override { return heldIdentity(asHandle(folder)); }

    Handle createFileIn(Handle, const char*, const char* path, const FileIdentity& keep, Handle& state) override
    {
        state = noHandle;
        const std::wstring wide = widePath(path);
        const Handle fresh = createNew(wide);
        const DWORD error = ::GetLastError();
        if (fresh != noHandle || (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS))
            return fresh;
        // Never written into: a hard link there would carry the bytes to its other
        // names, outside the target, and a link would lead elsewhere. A new file takes
        // the name once it is whole, unless a folder or the container being read
        // holds it, or the name is only the 8.3 alias of a file of another name, which
        // the new one would replace; and only from what is judged here, which is held
        // till then.
        if (refusedAsAlias(wide))
            return noHandle;
        auto pending = std::make_unique<Pending>();
        pending->hold = openDetails(wide);
        BY_HANDLE_FILE_INFORMATION details;
        if (pending->hold == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(pending->hold, &details))
            return noHandle;
        if ((details.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || keep.sameAs(identityOf(details))) {
            ::SetLastError(ERROR_ACCESS_DENIED);
            return noHandle;
        }
        pending->target = wide;
        pending->judged = identityOf(details);
        const HANDLE made = createTemporary(*pending, FILE_SHARE_READ);
        if (made == INVALID_HANDLE_VALUE)
            return noHandle;
        state = reinterpret_cast<Handle>(pending.release());
        return fromHandle(made);
    }

    CommitStatus finishFileIn(Handle file, Handle state) override
    {
        if (state == noHandle)
            return close(file) ? CommitStatus::done : CommitStatus::failed;
        return commitReplacement(file, state);  // moved over the name, with a new file's attributes
    }

    void abandonFileIn(Handle file, Handle state) override
    {
        if (state == noHandle)
            close(file);
        else
            abandonReplacement(file, state);
    }

    void removeFileIn(Handle, const char*, const char* path) override { ::DeleteFileW(widePath(path).c_str()); }

    FileIdentity identityIn(Handle, const char*, const char* path) override
    {
        BY_HANDLE_FILE_INFORMATION details;
        return detailsAt(path, details) ? identityOf(details) : FileIdentity{};
    }

    void closeFolder(Handle folder) override { ::CloseHandle(asHandle(folder)); }

    ListStatus openListing(const char* path, Handle& listing) override
    {
        auto read = std::make_unique<ReadListing>();
        read->path = path;
        // Listed in wide characters, so that a name the ANSI code page cannot carry
        // exactly is known as such (see ansiName) rather than handed on as a
        // look-alike that names no file.
        const std::wstring widePattern = widePath((read->path + "\\*.*").c_str());
        WIN32_FIND_DATAW data;
        const HANDLE find = ::FindFirstFileW(widePattern.c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ListStatus::missing
                                                                                  : ListStatus::failed;
        }
        std::string name, shortName;
        do {
            // A "?" marks a name that cannot round-trip, as the ANSI listing marks one.
            win32::toAnsi(data.cFileName, name);
            if (name == "." || name == "..")
                continue;
            win32::toAnsi(data.cAlternateFileName, shortName);
            const std::size_t at = read->names.size();
            read->names.append(name);
            read->names.push_back('\0');
            read->names.append(shortName);
            read->names.push_back('\0');
            read->entries.push_back({at, at + name.size() + 1, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
        } while (::FindNextFileW(find, &data));
        ::FindClose(find);
        listing = reinterpret_cast<Handle>(read.release());
        return ListStatus::opened;
    }

    FileIdentity listingIdentity(Handle listing) override
    {
        const HANDLE folder = holdFolder(asListing(listing).path.c_str());
        if (folder == INVALID_HANDLE_VALUE)
            return {};
        const FileIdentity id = heldIdentity(folder);
        ::CloseHandle(folder);
        return id;
    }

    bool nextEntry(Handle listing, ListedEntry& entry) override
    {
        ReadListing& read = asListing(listing);
        if (read.next == read.entries.size())
            return false;
        const ReadListing::Entry& listed = read.entries[read.next++];
        const std::string_view name = read.names.data() + listed.name;
        entry.shortName = read.names.data() + listed.shortName;
        // A "?" stands for a character the ANSI code page cannot show: the file
        // cannot be opened under that name, only under its short one.
        const bool unheld = name.find('?') != std::string_view::npos && !entry.shortName.empty();
        entry.name = unheld ? entry.shortName : name;
        entry.unheldName = unheld ? name : std::string_view();
        entry.kind = listed.folder ? EntryKind::folder : EntryKind::file;
        // The listing does not tell a file's identity; describe() does, once open.
        entry.id = {};
        return true;
    }

    Handle openListed(Handle, const char*, const char* path) override
    {
        const Handle file = openRead(path, OpenMode::guard);
        if (file != noHandle || ::GetLastError() != ERROR_SHARING_VIOLATION)
            return file;
        // Shared with no one, as the container this process is writing is: a handle
        // that only tells what it is lets the walk know it and leave it out. Any other
        // such file is another program's, and fails as it did.
        const HANDLE probe = ::CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (probe != INVALID_HANDLE_VALUE && isOwnTemporary(probe))
            return fromHandle(probe);
        if (probe != INVALID_HANDLE_VALUE)
            ::CloseHandle(probe);
        ::SetLastError(ERROR_SHARING_VIOLATION);
        return noHandle;
    }

    // The listing holds no handle once read.
    void suspendListing(Handle) override {}
    bool resumeListing(Handle, const char*) override { return true; }

    void closeListing(Handle listing) override { delete &asListing(listing); }

private:
    static ReadListing& asListing(Handle h) { return *reinterpret_cast<ReadListing*>(h); }

    static Pending* asPending(Handle h) { return reinterpret_cast<Pending*>(h); }

    // Gives the finished temporary its name, if what stands there is still what stood
    // there at the start, as a handle of its own on it tells: the file it replaces, or
    // nothing. Over a container, ReplaceFileW keeps its ACL, owner and attributes,
    // which a move would drop; an extracted file, as a new one, has only its own.
    // Windows has no call that replaces only a given file: in the instant between the
    // look and the replacement, another program's file at the name could still go.
    static CommitStatus place(Pending& pending)
    {
        const wchar_t* from = pending.temporary.c_str();
        const wchar_t* to = pending.target.c_str();
        BY_HANDLE_FILE_INFORMATION now;
        if (pending.judged.known && detailsAt(pending.target, now)) {
            if (!identityOf(now).sameAs(pending.judged) || (now.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                ::SetLastError(ERROR_ALREADY_EXISTS);
                return CommitStatus::nameTaken;
            }
            pending.letGo();
            if (pending.replacing &&
                ::ReplaceFileW(to, from, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
                return CommitStatus::done;
            if (::MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING))
                return CommitStatus::done;
            noteWhyHeld(to);
            return CommitStatus::failed;
        }
        // Nothing stood there, or what did is gone and nothing took its place: only a
        // free name is taken.
        if (::MoveFileExW(from, to, 0))
            return CommitStatus::done;
        const DWORD error = ::GetLastError();
        if (detailsAt(pending.target, now)) {
            ::SetLastError(ERROR_ALREADY_EXISTS);
            return CommitStatus::nameTaken;
        }
        ::SetLastError(error);
        noteWhyHeld(to);
        return CommitStatus::failed;
    }

    static Handle createNew(const std::wstring& path)
    {
        return fromHandle(
            ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    }

    static Handle createAlways(const std::wstring& path)
    {
        // Others may read it while it is written: the packer must be able to open the
        // container it writes, to know it and leave it out of itself.
        return fromHandle(
            ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    }

    // A folder handle is kept only for a real folder; a reparse point below the top
    // is refused as a link is.
    static EnterStatus classify(HANDLE held, bool refuseLinks, Handle& folder)
    {
        if (held == INVALID_HANDLE_VALUE)
            return EnterStatus::refused;
        BY_HANDLE_FILE_INFORMATION details;
        const bool known = ::GetFileInformationByHandle(held, &details) != 0;
        if (known && (details.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(refuseLinks && (details.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
            folder = fromHandle(held);
            return EnterStatus::entered;
        }
        ::CloseHandle(held);
        const bool file = known && !(details.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
        return file ? EnterStatus::notFolder : EnterStatus::refused;
    }
};

}  // namespace

FileSystem& nativeFileSystem()
{
    static Win32FileSystem fs;
    return fs;
}

// Each temporary is open for deletion, so that deleting it now removes it as soon as
// the process ends and its handle goes.
void removePendingTemporaries() noexcept
{
    temporarySlots.endAll([](const TemporaryPlace& place) { ::DeleteFileW(place.path); });
}

}  // namespace kelx
