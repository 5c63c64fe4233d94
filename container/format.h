// The container layout: its sizes, its magic, its two records and their bytes.
//
// A container is an ArchiveHeader followed by the listing of the top folder. A listing
// is a run of entries closed by an end record: a file entry is an EntryRecord and
// `size` content bytes, a folder entry is an EntryRecord and that folder's own listing.
// The top folder has no record of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelx {

inline constexpr std::size_t headerSize = 24;
inline constexpr std::size_t recordSize = 56;
inline constexpr std::size_t nameSize = 48;
inline constexpr std::size_t iconSysSize = 964;     // the image read from the top icon.sys
inline constexpr std::size_t iconNameOffset = 260;  // where that image names the icon file
inline constexpr std::uint32_t folderFlag = 0x20;

// "kElvo" and three zero bytes.
inline constexpr std::array<std::uint8_t, 8> containerMagic = {'k', 'E', 'l', 'v', 'o', 0, 0, 0};

struct ArchiveHeader {
    std::array<std::uint8_t, 8> magic = containerMagic;  // offset 0
    std::uint32_t entryCount = 0;     // offset 8: every record, end records included
    std::uint32_t iconSysOffset = 0;  // offset 12: first data byte of the last "icon.sys"
    std::uint32_t iconOffset = 0;     // offset 16: first data byte of the last icon file
    std::uint32_t reserved = 0;       // offset 20
};

enum class RecordKind { end, folder, file };

struct EntryRecord {
    std::array<char, nameSize> name{};  // offset 0: zero-filled; 48 bytes carry no terminator
    std::uint32_t size = 0;             // offset 48: content bytes of a file entry
    std::uint32_t flags = 0;            // offset 52: folderFlag marks a folder

    // A zero first name byte ends a listing whatever else the record holds; then
    // only the folder bit counts.
    RecordKind kind() const
    {
        if (name[0] == '\0')
            return RecordKind::end;
        return (flags & folderFlag) ? RecordKind::folder : RecordKind::file;
    }

    // The name up to its first zero byte, or all 48 bytes.
    std::string_view nameView() const;
};

using HeaderBytes = std::array<std::uint8_t, headerSize>;
using RecordBytes = std::array<std::uint8_t, recordSize>;

HeaderBytes encodeHeader(const ArchiveHeader& header);
ArchiveHeader decodeHeader(std::span<const std::uint8_t, headerSize> bytes);
RecordBytes encodeRecord(const EntryRecord& record);
EntryRecord decodeRecord(std::span<const std::uint8_t, recordSize> bytes);

// A file or folder record for `name`, which must be 1 to 48 bytes.
EntryRecord makeRecord(std::string_view name, RecordKind kind, std::uint32_t size);

// The icon file that an icon.sys image names at byte 260: up to its first zero byte,
// or to the end of the image.
std::string_view iconNameIn(std::span<const std::uint8_t, iconSysSize> image);

}  // namespace kelx
