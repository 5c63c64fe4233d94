// The container layout and the naming rules both commands share.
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
#include <string>
#include <string_view>

#include "platform/filesystem.h"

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

// The container file a command argument names: the argument itself when its last
// component (the text after the last separator) holds a ".", else the argument and
// ".kel". Trailing separators, and a leading "." and separator (repeated or not), are
// dropped first. Under a "\\" separator, "/" separates too.
std::string archiveFileName(std::string_view argument, char separator);

// The folder a command argument names: "." and the separator, then the argument, cut
// at the last "." of its last component. An absolute argument ("/..." on POSIX;
// "C:\...", "C:...", "\\..." on Windows) is taken as it is, with no "." and separator
// before it. Trimmed as for archiveFileName.
std::string folderPathFor(std::string_view argument, char separator);

// Whether a record name may become a path component under the target folder: not
// "." or "..", and no separator of any platform and no zero byte in it (which would
// end the name early, or make the record an end record). Under the Windows rules also
// nothing Windows would change or reinterpret: no ":" (a stream or a drive), none of
// < > " | ? *, no control byte, no trailing dot or space (dropped), and no reserved
// device name, with or without an extension.
bool isSafeEntryName(std::string_view name, NameRules rules = NameRules::posix);

// The key by which one listing may hold a name only once: the name itself, with
// ASCII letters folded under the Windows rules, where Save.dat and save.dat open as
// one file. Written into `key`, whose memory is reused.
void assignListingKey(std::string& key, std::string_view name, NameRules rules);

// Why a command cannot use a folder that holds the container's name.
inline constexpr std::string_view folderNotContainer = "a folder, not a container";

// Why a pack leaves alone the file that holds the container's name.
inline constexpr std::string_view notContainerKept = "not a kel container, so it is left as it is";

// Why a name cannot be stored or made, in plain words ("a backslash in the name",
// "name longer than 48 bytes (61)"); empty where it can.
std::string nameProblem(std::string_view name, NameRules rules = NameRules::posix);

// ASCII letters compare without case; every other byte must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The icon file that an icon.sys image names at byte 260: up to its first zero byte,
// or to the end of the image.
std::string_view iconNameIn(std::span<const std::uint8_t, iconSysSize> image);

// Appends a path as a terminal may safely show it: control bytes (below 0x20, and
// 0x7F) become "?". Under the POSIX rules, where terminals read UTF-8, so do the C1
// controls U+0080 to U+009F, the direction marks and overrides (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069) and the line and paragraph separators
// (U+2028, U+2029), one "?" each, and every byte that is not part of a valid UTF-8
// sequence. The path on disk is never changed.
void appendDisplayable(std::string& out, std::string_view path, NameRules rules);

// Appends a name so that it reads back to its bytes: as appendDisplayable shows it,
// but with each byte it would show as "?", and each backslash, written as a backslash
// and three octal digits ("caf\351", "a\012b", "a\134b").
void appendListable(std::string& out, std::string_view path, NameRules rules);

}  // namespace kelx
