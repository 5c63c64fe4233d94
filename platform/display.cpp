#include "platform/display.h"

#include "platform/codepage.h"

namespace kelx {

// The length of the valid UTF-8 sequence at the start of `text`, 0 where none starts
// there: no overlong forms, no surrogates, nothing past U+10FFFF.
namespace {

std::size_t utf8SequenceLength(std::string_view text)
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
char32_t codePointOf(std::string_view text, std::size_t length)
{
    char32_t point = static_cast<unsigned char>(text[0]) & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        point = point << 6 | (static_cast<unsigned char>(text[i]) & 0x3F);
    return point;
}

// What a terminal acts on rather than shows: the C1 controls (CSI among them), and the
// marks that turn the direction of the text around them or break its line, with
// which "report\u202Egpj.exe" shows as "reportexe.jpg".
bool isHiddenControl(char32_t point)
{
    return (point >= 0x80 && point <= 0x9F) || point == 0x061C || point == 0x200E || point == 0x200F ||
           (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069) || point == 0x2028 ||
           point == 0x2029;
}

// Shows `path` in `out`, each byte or character a terminal would obey, and each byte
// outside valid UTF-8, as `mark` writes it (`count` bytes from `at`); where `exact`, a
// backslash is marked too, since it then starts a mark.
template <typename Mark>
void appendShown(std::string& out, std::string_view path, NameRules rules, bool exact, Mark mark)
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
            // printable characters, some of them two bytes long. A lead byte with no
            // trail after it is marked: written as it is, it would take the next byte
            // shown (the "\\" of a mark among them) as its trail.
            const CodePage& page = ansiCodePage();
            const std::size_t length = byte < 0x80 ? 1 : page.characterLength(path, i);
            if (byte < 0x20 || byte == 0x7F || byte == '\\' || (length == 1 && page.isLeadByte(byte)))
                mark(out, path, i, 1);
            else
                out.append(path.substr(i, length));
            i += length;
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

}  // namespace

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
