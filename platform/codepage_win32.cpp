// The ANSI code page as Windows itself reads it: its lead bytes, and names compared as
// Windows compares them, upper-cased in UTF-16 by the system's own table.
#include "platform/codepage.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/text_win32.h"

namespace kelx {
namespace {

class AnsiCodePage final : public CodePage {
public:
    AnsiCodePage() : number_(::GetACP())
    {
        for (unsigned b = 0x80; b < 256; ++b)
            lead_[b] = ::IsDBCSLeadByteEx(CP_ACP, static_cast<BYTE>(b)) != 0;
        std::string written;
        for (const wchar_t* digit : {L"\u00B9", L"\u00B2", L"\u00B3"}) {
            if (win32::toAnsi(digit, written))
                superscripts_.push_back(written);
        }
    }

    unsigned number() const override { return number_; }

    // A lead byte makes one character with the next only where Windows has a
    // character for the pair. Where it has none (949 has no pair ending in 5C), the
    // second byte is judged on its own, whatever a conversion would make of it: so a
    // backslash there is refused rather than trusted to be part of a character.
    std::size_t characterLength(std::string_view text, std::size_t at) const override
    {
        if (!lead_[static_cast<unsigned char>(text[at])] || at + 1 >= text.size() ||
            static_cast<unsigned char>(text[at + 1]) < 0x40)
            return 1;
        wchar_t wide[2];
        return ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data() + at, 2, wide, 2) == 1 ? 2 : 1;
    }

    bool isLeadByte(unsigned char byte) const override { return lead_[byte]; }

    // The name in UTF-16, upper-cased as the file system's names compare (the
    // invariant locale's simple mapping, one UTF-16 unit for one), each unit as two
    // bytes of the key.
    void appendCaseKey(std::string& key, std::string_view name) const override
    {
        const std::wstring wide = win32::toWide(name);
        if (wide.empty()) {
            key.append(name);  // bytes the code page does not read: compared as they are
            return;
        }
        std::wstring upper(wide.size(), L'\0');
        const int length = static_cast<int>(wide.size());
        if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), length, upper.data(), length,
                            nullptr, nullptr, 0) != length)
            upper = wide;
        for (wchar_t unit : upper) {
            key += static_cast<char>(unit & 0xFF);
            key += static_cast<char>(unit >> 8);
        }
    }

    const std::vector<std::string>& superscriptDigits() const override { return superscripts_; }

private:
    unsigned number_;
    bool lead_[256] = {};
    std::vector<std::string> superscripts_;
};

}  // namespace

const CodePage& ansiCodePage()
{
    static const AnsiCodePage page;
    return page;
}

bool useStandInCodePage(unsigned) { return false; }

}  // namespace kelx
