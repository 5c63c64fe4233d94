// Win32 file-system services: the ANSI calls, with listings in the order
// FindFirstFileA/FindNextFileA deliver them and 64-bit file sizes throughout.
#include "platform/filesystem.h"

#include <algorithm>
#include <memory>
#include <string>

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

// A listing as FindFirstFileA leaves it: the first entry is already in `data`.
struct FindListing {
    ~FindListing()
    {
        if (find != INVALID_HANDLE_VALUE)
            ::FindClose(find);
    }

    HANDLE find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAA data{};
    bool pending = true;
    std::string folder;
};

class Win32FileSystem final : public FileSystem {
public:
    char separator() const override { return '\\'; }
    NameRules nameRules() const override { return NameRules::windows; }

    FolderStatus makeFolder(const char* path) override
    {
        if (::CreateDirectoryA(path, nullptr))
            return FolderStatus::created;
        return ::GetLastError() == ERROR_ALREADY_EXISTS ? FolderStatus::exists : FolderStatus::failed;
    }

    bool isLink(const char* path) override
    {
        const DWORD attributes = ::GetFileAttributesA(path);
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    }

    Handle openRead(const char* path) override
    {
        return fromHandle(::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    }

    Handle createFile(const char* path, LinkPolicy links) override
    {
        if (links == LinkPolicy::replace) {
            // A link to a file standing at the name is removed, never written through.
            const DWORD attributes = ::GetFileAttributesA(path);
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                !(attributes & FILE_ATTRIBUTE_DIRECTORY) && !::DeleteFileA(path))
                return noHandle;
        }
        // Others may read it while it is written: the packer must be able to open the
        // container it writes, to know it and leave it out of itself.
        return fromHandle(::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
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

    ListStatus openListing(const char* path, Handle& listing) override
    {
        auto found = std::make_unique<FindListing>();
        found->folder = path;
        const std::string pattern = found->folder + "\\*.*";
        found->find = ::FindFirstFileA(pattern.c_str(), &found->data);
        if (found->find == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ListStatus::missing
                                                                                  : ListStatus::failed;
        }
        listing = reinterpret_cast<Handle>(found.release());
        return ListStatus::opened;
    }

    FileIdentity listingIdentity(Handle listing) override
    {
        // A folder opens for its identity only with backup semantics.
        const HANDLE folder =
            ::CreateFileA(asListing(listing).folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (folder == INVALID_HANDLE_VALUE)
            return {};
        BY_HANDLE_FILE_INFORMATION details;
        const bool known = ::GetFileInformationByHandle(folder, &details) != 0;
        ::CloseHandle(folder);
        return known ? identityOf(details) : FileIdentity{};
    }

    bool nextEntry(Handle listing, ListedEntry& entry) override
    {
        FindListing& found = asListing(listing);
        for (;;) {
            if (!found.pending && !::FindNextFileA(found.find, &found.data))
                return false;
            found.pending = false;
            const std::string_view name = found.data.cFileName;
            if (name == "." || name == "..")
                continue;
            entry.shortName = found.data.cAlternateFileName;
            // A "?" stands for a character the ANSI code page cannot show: the file
            // cannot be opened under that name, only under its short one.
            entry.name = name.find('?') != std::string_view::npos && !entry.shortName.empty() ? entry.shortName
                                                                                             : name;
            entry.kind = (found.data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::folder
                                                                                 : EntryKind::file;
            // The listing does not tell a file's identity; describe() does, once open.
            entry.id = {};
            return true;
        }
    }

    void closeListing(Handle listing) override { delete &asListing(listing); }

private:
    static FindListing& asListing(Handle h) { return *reinterpret_cast<FindListing*>(h); }
};

}  // namespace

FileSystem& nativeFileSystem()
{
    static Win32FileSystem fs;
    return fs;
}

}  // namespace kelx
