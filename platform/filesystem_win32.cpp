// Win32 file-system services: the ANSI calls, with listings in the order
// FindFirstFileA/FindNextFileA deliver them and 64-bit file sizes throughout.
//
// Extraction works through full paths, as the ANSI calls do, but holds every folder
// it extracts into open without FILE_SHARE_DELETE: none of them can be renamed,
// removed or replaced by a junction while the walk is inside it.
#include "platform/filesystem.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace kelx {
namespace {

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
    return ::CreateFileA(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
}

// A container being written under a temporary name, or in place.
struct Pending {
    std::string target;
    std::string temporary;  // empty when written in place
};

class Win32FileSystem final : public FileSystem {
public:
    char separator() const override { return '\\'; }
    NameRules nameRules() const override { return NameRules::windows; }
    // The ANSI path calls enforce their own limit.
    std::size_t longestPath() const override { return 32767; }
    // Every folder being extracted into is held: the path length bounds how many.
    std::size_t folderWindow() const override { return SIZE_MAX; }

    Handle openRead(const char* path, OpenMode) override
    {
        return fromHandle(::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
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
        return true;
    }

    std::size_t read(Handle file, void* data, std::size_t size) override
    {
        auto* at = static_cast<char*>(data);
        return whole(size, [&](std::size_t done, DWORD want, DWORD& moved) {
            return ::ReadFile(asHandle(file), at + done, want, &moved, nullptr);
        });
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

    Handle startReplacement(const char* path, FileIdentity& replaced) override
    {
        replaced = {};
        Pending pending{path, {}};
        const HANDLE existing = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                              nullptr, OPEN_EXISTING, 0, nullptr);
        if (existing != INVALID_HANDLE_VALUE) {
            BY_HANDLE_FILE_INFORMATION details;
            const bool regular = ::GetFileType(existing) == FILE_TYPE_DISK &&
                                 ::GetFileInformationByHandle(existing, &details) &&
                                 !(details.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
            if (regular) {
                replaced = identityOf(details);
                // A link at the name stays a link: the file it leads to is replaced.
                char final[MAX_PATH * 4];
                const DWORD attributes = ::GetFileAttributesA(path);
                const DWORD n = ::GetFinalPathNameByHandleA(existing, final, sizeof final, FILE_NAME_NORMALIZED);
                if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && n > 0 &&
                    n < sizeof final)
                    pending.target.assign(final, n);
            }
            ::CloseHandle(existing);
            if (!regular) {
                // A device (NUL, CON) is written into as it is, never replaced.
                return remember(createAlways(path), std::move(pending));
            }
        }
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            char suffix[48];
            std::snprintf(suffix, sizeof suffix, ".kel-x-partial-%lu-%u", ::GetCurrentProcessId(), attempt);
            pending.temporary = pending.target + suffix;
            // Readable by others meanwhile: the walk opens it to know it and leave it out.
            const HANDLE file = ::CreateFileA(pending.temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE)
                return remember(fromHandle(file), std::move(pending));
            if (::GetLastError() != ERROR_FILE_EXISTS)
                return noHandle;
        }
        return noHandle;
    }

    bool commitReplacement(Handle file) override
    {
        const Pending pending = take(file);
        const bool closed = close(file);
        if (pending.temporary.empty())
            return closed;
        if (closed && ::MoveFileExA(pending.temporary.c_str(), pending.target.c_str(), MOVEFILE_REPLACE_EXISTING))
            return true;
        ::DeleteFileA(pending.temporary.c_str());
        return false;
    }

    void abandonReplacement(Handle file) override
    {
        const Pending pending = take(file);
        close(file);
        if (!pending.temporary.empty())
            ::DeleteFileA(pending.temporary.c_str());
    }

    FolderStatus makeFolder(const char* path) override
    {
        if (::CreateDirectoryA(path, nullptr))
            return FolderStatus::created;
        return ::GetLastError() == ERROR_ALREADY_EXISTS ? FolderStatus::exists : FolderStatus::failed;
    }

    EnterStatus openFolder(const char* path, Handle& folder) override
    {
        // The top folder may be a link: it is followed.
        const HANDLE held = ::CreateFileA(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        return classify(held, false, folder);
    }

    FolderStatus makeFolderIn(Handle, const char*, const char* path) override { return makeFolder(path); }

    EnterStatus enterFolder(Handle, const char*, const char* path, Handle& folder) override
    {
        return classify(holdFolder(path), true, folder);
    }

    // Never needed: the window holds every folder (see folderWindow).
    Handle openParent(Handle) override { return noHandle; }

    FileIdentity folderIdentity(Handle folder) override
    {
        BY_HANDLE_FILE_INFORMATION details;
        return ::GetFileInformationByHandle(asHandle(folder), &details) ? identityOf(details) : FileIdentity{};
    }

    Handle createFileIn(Handle, const char*, const char* path) override
    {
        // A link to a file standing at the name is removed, never written through.
        const DWORD attributes = ::GetFileAttributesA(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            !(attributes & FILE_ATTRIBUTE_DIRECTORY) && !::DeleteFileA(path))
            return noHandle;
        return createAlways(path);
    }

    void closeFolder(Handle folder) override { ::CloseHandle(asHandle(folder)); }

    ListStatus openListing(const char* path, Handle& listing) override
    {
        auto read = std::make_unique<ReadListing>();
        read->path = path;
        const std::string pattern = read->path + "\\*.*";
        WIN32_FIND_DATAA data;
        const HANDLE find = ::FindFirstFileA(pattern.c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ListStatus::missing
                                                                                  : ListStatus::failed;
        }
        do {
            const std::string_view name = data.cFileName;
            if (name == "." || name == "..")
                continue;
            const std::size_t at = read->names.size();
            read->names.append(name);
            read->names.push_back('\0');
            read->names.append(data.cAlternateFileName);
            read->names.push_back('\0');
            read->entries.push_back({at, at + name.size() + 1, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
        } while (::FindNextFileA(find, &data));
        ::FindClose(find);
        listing = reinterpret_cast<Handle>(read.release());
        return ListStatus::opened;
    }

    FileIdentity listingIdentity(Handle listing) override
    {
        const HANDLE folder = holdFolder(asListing(listing).path.c_str());
        if (folder == INVALID_HANDLE_VALUE)
            return {};
        BY_HANDLE_FILE_INFORMATION details;
        const bool known = ::GetFileInformationByHandle(folder, &details) != 0;
        ::CloseHandle(folder);
        return known ? identityOf(details) : FileIdentity{};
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
        entry.name = name.find('?') != std::string_view::npos && !entry.shortName.empty() ? entry.shortName : name;
        entry.kind = listed.folder ? EntryKind::folder : EntryKind::file;
        // The listing does not tell a file's identity; describe() does, once open.
        entry.id = {};
        return true;
    }

    Handle openListed(Handle, const char*, const char* path) override { return openRead(path, OpenMode::guard); }

    // The listing holds no handle once read.
    void suspendListing(Handle) override {}
    bool resumeListing(Handle, const char*) override { return true; }

    void closeListing(Handle listing) override { delete &asListing(listing); }

private:
    static ReadListing& asListing(Handle h) { return *reinterpret_cast<ReadListing*>(h); }

    static Handle createAlways(const char* path)
    {
        // Others may read it while it is written: the packer must be able to open the
        // container it writes, to know it and leave it out of itself.
        return fromHandle(
            ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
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

    Handle remember(Handle file, Pending pending)
    {
        if (file != noHandle)
            pending_[file] = std::move(pending);
        return file;
    }

    Pending take(Handle file)
    {
        auto it = pending_.find(file);
        Pending pending = std::move(it->second);
        pending_.erase(it);
        return pending;
    }

    std::map<Handle, Pending> pending_;
};

}  // namespace

FileSystem& nativeFileSystem()
{
    static Win32FileSystem fs;
    return fs;
}

}  // namespace kelx
