/*
 * Translates the container's header and entry records between structs and their fixed byte
 * layouts, and picks out the names held in zero-padded fields. The encode and decode functions
 * mirror each other's offsets, so a field moved in one must move in the other. Decoding checks
 * nothing: a wrong magic or unknown flag bits come through as they stand, for the caller to judge.
 */
#include "container/format.h"

#include <algorithm>
#include <cstring>

#include "container/endian.h"

namespace kelx {

static_assert(sizeof(HeaderBytes) == headerSize && sizeof(RecordBytes) == recordSize);
// Keeps the range searched by iconNameIn from being empty or reversed.
static_assert(iconNameOffset < iconSysSize);

std::string_view EntryRecord::nameView() const
{
    const std::string_view whole(name.data(), name.size());
    // Without a zero byte find gives npos, which substr clamps to all 48 bytes. The view points
    // into this record and must not outlive it.
    return whole.substr(0, whole.find('\0'));
}

HeaderBytes encodeHeader(const ArchiveHeader& header)
{
    HeaderBytes bytes{};
    // The magic fills bytes 0 to 7; four 4-byte fields from offset 8 then end exactly at 24.
    std::copy(header.magic.begin(), header.magic.end(), bytes.begin());
    storeLE32(bytes.data() + 8, header.entryCount);
    storeLE32(bytes.data() + 12, header.iconSysOffset);
    storeLE32(bytes.data() + 16, header.iconOffset);
    storeLE32(bytes.data() + 20, header.reserved);
    return bytes;
}

ArchiveHeader decodeHeader(std::span<const std::uint8_t, headerSize> bytes)
{
    ArchiveHeader header;
    std::copy_n(bytes.begin(), header.magic.size(), header.magic.begin());
    header.entryCount = loadLE32(bytes.data() + 8);
    header.iconSysOffset = loadLE32(bytes.data() + 12);
    header.iconOffset = loadLE32(bytes.data() + 16);
    header.reserved = loadLE32(bytes.data() + 20);
    return header;
}

RecordBytes encodeRecord(const EntryRecord& record)
{
    RecordBytes bytes{};
    // Copies the whole field, so bytes after the first zero survive a round trip too.
    std::memcpy(bytes.data(), record.name.data(), nameSize);
    storeLE32(bytes.data() + 48, record.size);
    storeLE32(bytes.data() + 52, record.flags);
    return bytes;
}

EntryRecord decodeRecord(std::span<const std::uint8_t, recordSize> bytes)
{
    EntryRecord record;
    std::memcpy(record.name.data(), bytes.data(), nameSize);
    record.size = loadLE32(bytes.data() + 48);
    record.flags = loadLE32(bytes.data() + 52);
    return record;
}

EntryRecord makeRecord(std::string_view name, RecordKind kind, std::uint32_t size)
{
    EntryRecord record;
    // A longer name is cut to 48 bytes; a shorter one keeps the zero fill, so "icon.sys" leaves 40
    // zero bytes. An empty name would read back as an end record.
    std::copy_n(name.begin(), std::min(name.size(), nameSize), record.name.begin());
    record.flags = kind == RecordKind::folder ? folderFlag : 0;
    // A size passed for a folder is dropped.
    record.size = kind == RecordKind::file ? size : 0;
    return record;
}

std::string_view iconNameIn(std::span<const std::uint8_t, iconSysSize> image)
{
    const auto* begin = reinterpret_cast<const char*>(image.data()) + iconNameOffset;
    const auto* end = reinterpret_cast<const char*>(image.data()) + iconSysSize;
    // With no zero byte find returns end, giving 964 - 260 = 704 characters. The view borrows from
    // the image.
    return {begin, static_cast<std::size_t>(std::find(begin, end, '\0') - begin)};
}

}  // namespace kelx
