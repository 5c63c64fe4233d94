#include "container/format.h"

#include <algorithm>
#include <cstring>

#include "container/endian.h"

namespace kelx {

static_assert(sizeof(HeaderBytes) == headerSize && sizeof(RecordBytes) == recordSize);
static_assert(iconNameOffset < iconSysSize);

std::string_view EntryRecord::nameView() const
{
    const char* end = std::find(name.begin(), name.end(), '\0');
    return {name.data(), static_cast<std::size_t>(end - name.begin())};
}

HeaderBytes encodeHeader(const ArchiveHeader& header)
{
    HeaderBytes bytes{};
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
    std::copy_n(name.begin(), std::min(name.size(), nameSize), record.name.begin());
    record.flags = kind == RecordKind::folder ? folderFlag : 0;
    record.size = kind == RecordKind::file ? size : 0;
    return record;
}

static std::string_view withoutTrailingSeparators(std::string_view argument, char separator)
{
    // A lone separator stays: it names the root, not nothing.
    while (argument.size() > 1 && argument.back() == separator)
        argument.remove_suffix(1);
    return argument;
}

std::string archiveFileName(std::string_view argument, char separator)
{
    argument = withoutTrailingSeparators(argument, separator);
    std::string name(argument);
    if (argument.find('.') == std::string_view::npos)
        name += ".kel";
    return name;
}

std::string folderPathFor(std::string_view argument, char separator)
{
    argument = withoutTrailingSeparators(argument, separator);
    std::string path = ".";
    path += separator;
    path += argument;
    std::size_t dot = path.rfind('.');
    if (dot != 0)
        path.resize(dot);
    return path;
}

static char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9 open devices whatever follows
// the first dot, and whatever spaces trail the base name.
static bool isReservedDeviceName(std::string_view name)
{
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    std::string lower;
    for (char c : base)
        lower += asciiLower(c);
    if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul")
        return true;
    return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
           lower[3] <= '9';
}

static bool isWindowsSafe(std::string_view name)
{
    const bool hasControl = std::any_of(name.begin(), name.end(),
                                        [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    return !hasControl && name.find_first_of(":<>\"|?*") == std::string_view::npos && name.back() != '.' &&
           name.back() != ' ' && !isReservedDeviceName(name);
}

bool isSafeEntryName(std::string_view name, NameRules rules)
{
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos)
        return false;
    return rules == NameRules::posix || isWindowsSafe(name);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

std::string_view iconNameIn(std::span<const std::uint8_t, iconSysSize> image)
{
    const auto* begin = reinterpret_cast<const char*>(image.data()) + iconNameOffset;
    const auto* end = reinterpret_cast<const char*>(image.data()) + iconSysSize;
    return {begin, static_cast<std::size_t>(std::find(begin, end, '\0') - begin)};
}

void appendDisplayable(std::string& out, std::string_view path)
{
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        out += (byte < 0x20 || byte == 0x7F) ? '?' : c;
    }
}

}  // namespace kelx
