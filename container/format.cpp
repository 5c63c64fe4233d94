#include "container/format.h"

#include <algorithm>
#include <cstring>

#include "container/endian.h"

namespace kelx {

static_assert(sizeof(HeaderBytes) == headerSize && sizeof(RecordBytes) == recordSize);
static_assert(iconNameOffset < iconSysSize);

std::string_view EntryRecord::nameView() const
{
    const std::string_view whole(name.data(), name.size());
    return whole.substr(0, whole.find('\0'));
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

// Windows takes "/" as a separator as well as its own "\\".
static bool isSeparator(char c, char separator) { return c == separator || (separator == '\\' && c == '/'); }

// The argument as the naming rules read it: a trailing separator, as shell completion
// adds one to a folder name, and a leading "./", which names the current folder
// anyway, are dropped.
static std::string_view trimmedArgument(std::string_view argument, char separator)
{
    // A lone separator stays: it names the root, not nothing.
    while (argument.size() > 1 && isSeparator(argument.back(), separator))
        argument.remove_suffix(1);
    while (argument.size() > 2 && argument[0] == '.' && isSeparator(argument[1], separator)) {
        argument.remove_prefix(2);
        while (argument.size() > 1 && isSeparator(argument.front(), separator))
            argument.remove_prefix(1);
    }
    return argument;
}

// An argument that names its place itself, taken as it is: "/..." on POSIX; on
// Windows anything from a separator (the root of the current drive, or a share) or a
// drive letter and ":" (absolute, or relative to that drive's own folder).
static bool isAbsolute(std::string_view argument, char separator)
{
    if (argument.empty())
        return false;
    if (separator != '\\')
        return argument.front() == separator;
    if (isSeparator(argument.front(), separator))
        return true;
    const char drive = static_cast<char>(argument[0] | 0x20);
    return argument.size() >= 2 && drive >= 'a' && drive <= 'z' && argument[1] == ':';
}

// Where the last path component starts: the dot rules look at it alone, so that a dot
// in a folder above ("../game", "backup.old/game") names no container and cuts no
// folder.
static std::size_t lastComponentStart(std::string_view path, char separator)
{
    std::size_t start = path.size();
    while (start > 0 && !isSeparator(path[start - 1], separator))
        --start;
    return start;
}

std::string archiveFileName(std::string_view argument, char separator)
{
    argument = trimmedArgument(argument, separator);
    std::string name(argument);
    if (argument.find('.', lastComponentStart(argument, separator)) == std::string_view::npos)
        name += ".kel";
    return name;
}

std::string folderPathFor(std::string_view argument, char separator)
{
    argument = trimmedArgument(argument, separator);
    const bool relative = !isAbsolute(argument, separator);
    std::string path(relative ? 2 : 0, '.');
    if (relative)
        path[1] = separator;
    path += argument;
    const std::size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot >= lastComponentStart(path, separator))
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
    if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul" || lower == "conin$" ||
        lower == "conout$" || lower == "clock$")
        return true;
    // COM1 to COM9 and LPT1 to LPT9, and with the superscript digits Windows takes as
    // well, as the ANSI code page writes them.
    if (!lower.starts_with("com") && !lower.starts_with("lpt"))
        return false;
    const std::string_view port = std::string_view(lower).substr(3);
    if (port.size() == 1 && port[0] >= '1' && port[0] <= '9')
        return true;
    const std::vector<std::string>& superscripts = superscriptDigits();
    return std::find(superscripts.begin(), superscripts.end(), port) != superscripts.end();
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
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return false;
    return rules == NameRules::posix || isWindowsSafe(name);
}

void assignListingKey(std::string& key, std::string_view name, NameRules rules)
{
    key.assign(name);
    if (rules == NameRules::windows) {
        for (char& c : key)
            c = asciiLower(c);
    }
}

std::string nameProblem(std::string_view name, NameRules rules)
{
    if (name.empty())
        return "an empty name";
    if (name == "." || name == "..")
        return "name \"" + std::string(name) + "\" is not allowed";
    if (name.size() > nameSize)
        return "name longer than 48 bytes (" + std::to_string(name.size()) + ")";
    if (name.find('/') != std::string_view::npos)
        return "a slash in the name";
    if (name.find('\\') != std::string_view::npos)
        return "a backslash in the name";
    if (name.find('\0') != std::string_view::npos)
        return "a zero byte in the name";
    if (rules == NameRules::posix || isWindowsSafe(name))
        return {};
    // These name the entry: a container made elsewhere may hold it, and the user must
    // know which it is and why Windows cannot make it.
    std::string quoted(1, '"');
    quoted.append(name).push_back('"');
    if (isReservedDeviceName(name))
        return quoted + " is a device name on Windows (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, CONIN$, "
                        "CONOUT$, CLOCK$), with or without an extension";
    if (const std::size_t at = name.find_first_of(":<>\"|?*"); at != std::string_view::npos)
        return quoted + " holds a \"" + std::string(1, name[at]) + "\", which Windows does not take in a name";
    if (name.back() == '.' || name.back() == ' ')
        return quoted + " ends in a dot or a space, which Windows drops";
    return quoted + " holds a control character, which Windows does not take in a name";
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

// The length of the valid UTF-8 sequence at the start of `text`, 0 where none starts
// there: no overlong forms, no surrogates, nothing past U+10FFFF.
static std::size_t utf8SequenceLength(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else
        return 0;
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    }
    return length;
}

// The code point of the valid UTF-8 sequence of `length` bytes at the start of `text`.
static char32_t codePointOf(std::string_view text, std::size_t length)
{
    char32_t point = static_cast<unsigned char>(text[0]) & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        point = point << 6 | (static_cast<unsigned char>(text[i]) & 0x3F);
    return point;
}

// What a terminal acts on rather than shows: the C1 controls (CSI among them), and the
// marks that turn the direction of the text around them or break its line, with
// which "report\u202Egpj.exe" shows as "reportexe.jpg".
static bool isHiddenControl(char32_t point)
{
    return (point >= 0x80 && point <= 0x9F) || point == 0x061C || point == 0x200E || point == 0x200F ||
           (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069) || point == 0x2028 ||
           point == 0x2029;
}

// Shows `path` in `out`, each byte or character a terminal would obey, and each byte
// outside valid UTF-8, as `mark` writes it (`count` bytes from `at`); where `exact`, a
// backslash is marked too, since it then starts a mark.
template <typename Mark>
static void appendShown(std::string& out, std::string_view path, NameRules rules, bool exact, Mark mark)
{
    for (std::size_t i = 0; i < path.size();) {
        // Printable ASCII, by far the most of any path, goes in whole runs.
        std::size_t plain = i;
        while (plain < path.size() && path[plain] >= 0x20 && path[plain] < 0x7F && !(exact && path[plain] == '\\'))
            ++plain;
        out.append(path.substr(i, plain - i));
        if ((i = plain) == path.size())
            break;
        const auto byte = static_cast<unsigned char>(path[i]);
        if (byte < 0x80 || rules == NameRules::windows) {
            // The Windows console shows the ANSI code page, where 0x80 and up are
            // printable characters.
            if (byte < 0x20 || byte == 0x7F || byte == '\\')
                mark(out, path, i, 1);
            else
                out += path[i];
            ++i;
            continue;
        }
        const std::size_t length = utf8SequenceLength(path.substr(i));
        if (length == 0 || isHiddenControl(codePointOf(path.substr(i), length))) {
            mark(out, path, i, length == 0 ? 1 : length);
            i += length == 0 ? 1 : length;
        } else {
            out.append(path.substr(i, length));
            i += length;
        }
    }
}

void appendDisplayable(std::string& out, std::string_view path, NameRules rules)
{
    appendShown(out, path, rules, false, [](std::string& to, std::string_view, std::size_t, std::size_t) { to += '?'; });
}

void appendListable(std::string& out, std::string_view path, NameRules rules)
{
    appendShown(out, path, rules, true, [](std::string& to, std::string_view from, std::size_t at, std::size_t count) {
        for (std::size_t i = at; i < at + count; ++i) {
            const auto byte = static_cast<unsigned char>(from[i]);
            to += '\\';
            to += static_cast<char>('0' + (byte >> 6));
            to += static_cast<char>('0' + ((byte >> 3) & 7));
            to += static_cast<char>('0' + (byte & 7));
        }
    });
}

}  // namespace kelx
