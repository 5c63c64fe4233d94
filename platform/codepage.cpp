// The code pages known without Windows, for checking names under the Windows rules
// on other platforms. They tell characters apart as Windows does (a lead byte and a
// trail byte of the double-byte code pages make one character) and take two names as
// one where Windows upper-cases them alike: every letter with a capital in the code
// page, and, in 932 and 950, the characters the code page writes twice, which Windows
// reads as one. They are drawn from the code pages' tables and Windows' upper-casing,
// which leaves the micro sign, the dotless i and the long s alone. A pair with a trail
// byte the code page has no character for at all is two characters, as Windows reads
// it; a pair in a trail range that the code page leaves unassigned is taken as one.
// The Windows program asks Windows itself instead (codepage_win32.cpp).
#include "platform/codepage.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <utility>

namespace kelx {
namespace {

using ByteMap = std::array<unsigned char, 256>;

// ASCII's letters upper-cased, every other byte as it is.
constexpr ByteMap asciiUpper()
{
    ByteMap map{};
    for (unsigned i = 0; i < 256; ++i)
        map[i] = static_cast<unsigned char>(i >= 'a' && i <= 'z' ? i - 32 : i);
    return map;
}

constexpr ByteMap upper1252()
{
    ByteMap map = asciiUpper();
    for (unsigned i = 0xE0; i <= 0xFE; ++i) {
        if (i != 0xF7)  // the division sign
            map[i] = static_cast<unsigned char>(i - 0x20);
    }
    map[0x9A] = 0x8A;  // š Š
    map[0x9C] = 0x8C;  // œ Œ
    map[0x9E] = 0x8E;  // ž Ž
    map[0xFF] = 0x9F;  // ÿ Ÿ
    return map;
}

constexpr ByteMap upper1253()
{
    ByteMap map = asciiUpper();
    for (unsigned i = 0xE1; i <= 0xFB; ++i)
        map[i] = static_cast<unsigned char>(i - 0x20);  // α Α to ϋ Ϋ
    map[0xF2] = 0xD3;                                  // the final sigma is a sigma
    map[0xDC] = 0xA2;                                  // ά Ά
    map[0xDD] = 0xB8;                                  // έ Έ
    map[0xDE] = 0xB9;                                  // ή Ή
    map[0xDF] = 0xBA;                                  // ί Ί
    map[0xFC] = 0xBC;                                  // ό Ό
    map[0xFD] = 0xBE;                                  // ύ Ύ
    map[0xFE] = 0xBF;                                  // ώ Ώ
    return map;
}

// `count` double-byte characters from `from` on (lead byte high), each compared as the
// one as far on from `to`: a small letter as its capital, a second writing of a
// character as its first.
struct Fold {
    std::uint16_t from;
    std::uint16_t to;
    std::uint16_t count;
};

using ByteRuns = std::vector<std::pair<unsigned, unsigned>>;  // each run's first and last byte

constexpr Fold folds932[] = {
    {0x8281, 0x8260, 26},  // ａ Ａ
    {0x83BF, 0x839F, 24},  // α Α
    {0x8470, 0x8440, 15},  // а А
    {0x8480, 0x844F, 18},  // о О
    // NEC's row 13 repeats some of row 2, and the two rows of IBM's extensions (FA to
    // FC) repeat NEC's choice of them (ED, EE) and a few of row 13.
    {0x8790, 0x81E0, 1},    // ≒
    {0x8791, 0x81DF, 1},    // ≡
    {0x8792, 0x81E7, 1},    // ∫
    {0x8795, 0x81E3, 1},    // √
    {0x8796, 0x81DB, 1},    // ⊥
    {0x8797, 0x81DA, 1},    // ∠
    {0x879A, 0x81E6, 1},    // ∵
    {0x879B, 0x81BF, 1},    // ∩
    {0x879C, 0x81BE, 1},    // ∪
    {0xEEEF, 0x8754, 10},   // ⅰ Ⅰ
    {0xEEF9, 0x81CA, 1},    // ￢
    {0xFA40, 0x8754, 10},   // ⅰ Ⅰ
    {0xFA4A, 0x8754, 10},   // Ⅰ
    {0xFA54, 0x81CA, 1},    // ￢
    {0xFA55, 0xEEFA, 3},    // ￤ ＇ ＂
    {0xFA58, 0x878A, 1},    // ㈱
    {0xFA59, 0x8782, 1},    // №
    {0xFA5A, 0x8784, 1},    // ℡
    {0xFA5B, 0x81E6, 1},    // ∵
    {0xFA5C, 0xED40, 35},   // 纊 ...
    {0xFA80, 0xED63, 28},   // 兤 ...
    {0xFA9C, 0xED80, 97},   // 塚 ...
    {0xFB40, 0xEDE1, 28},   // 涖 ...
    {0xFB5C, 0xEE40, 35},   // 犾 ...
    {0xFB80, 0xEE63, 28},   // 祥 ...
    {0xFB9C, 0xEE80, 97},   // 蕫 ...
    {0xFC40, 0xEEE1, 12},   // 髜 ...
};

constexpr Fold folds936[] = {
    {0xA2A1, 0xA2F1, 10},  // ⅰ Ⅰ
    {0xA3E1, 0xA3C1, 26},  // ａ Ａ
    {0xA6C1, 0xA6A1, 24},  // α Α
    {0xA7D1, 0xA7A1, 33},  // а А
};

constexpr Fold folds949[] = {
    {0xA3E1, 0xA3C1, 26},  // ａ Ａ
    {0xA5A1, 0xA5B0, 10},  // ⅰ Ⅰ
    {0xA5E1, 0xA5C1, 24},  // α Α
    {0xA9A1, 0xA8A1, 1},   // æ Æ
    {0xA9A3, 0xA8A2, 1},   // ð Ð
    {0xA9A4, 0xA8A4, 1},   // ħ Ħ
    {0xA9A6, 0xA8A6, 1},   // ĳ Ĳ
    {0xA9A8, 0xA8A8, 4},   // ŀ Ŀ, ł Ł, ø Ø, œ Œ
    {0xA9AD, 0xA8AD, 3},   // þ Þ, ŧ Ŧ, ŋ Ŋ
    {0xACD1, 0xACA1, 33},  // а А
};

constexpr Fold folds950[] = {
    {0xA2E9, 0xA2CF, 22},  // ａ Ａ
    {0xA340, 0xA2E5, 4},   // ｗ Ｗ
    {0xA35C, 0xA344, 24},  // α Α
    {0xC7CC, 0xC7B1, 10},  // д Д
    {0xC7DC, 0xC7BB, 13},  // у У
    // Characters Big5 writes twice.
    {0xA451, 0xA2CC, 1},  // 十
    {0xA4CA, 0xA2CE, 1},  // 卅
    {0xF9E9, 0xA2A5, 3},  // ╞ ╪ ╡
    {0xF9F9, 0xA2A4, 1},  // ═
    {0xF9FA, 0xA27E, 1},  // ╭
    {0xF9FB, 0xA2A1, 3},  // ╮ ╰ ╯
};

struct DoubleBytes {
    ByteRuns leads;
    ByteRuns trails;
    std::span<const Fold> folds;
};

class StandIn final : public CodePage {
public:
    StandIn(unsigned number, ByteMap upper, std::vector<std::string> superscripts, DoubleBytes doubleBytes = {})
        : number_(number), upper_(upper), folds_(doubleBytes.folds), superscripts_(std::move(superscripts))
    {
        for (const auto& [first, last] : doubleBytes.leads) {
            for (unsigned b = first; b <= last; ++b)
                lead_[b] = true;
        }
        for (const auto& [first, last] : doubleBytes.trails) {
            for (unsigned b = first; b <= last; ++b)
                trail_[b] = true;
        }
    }

    unsigned number() const override { return number_; }

    std::size_t characterLength(std::string_view text, std::size_t at) const override
    {
        return lead_[static_cast<unsigned char>(text[at])] && at + 1 < text.size() &&
                       trail_[static_cast<unsigned char>(text[at + 1])]
                   ? 2
                   : 1;
    }

    bool isLeadByte(unsigned char byte) const override { return lead_[byte]; }

    void appendCaseKey(std::string& key, std::string_view name) const override
    {
        for (std::size_t at = 0; at < name.size();) {
            if (characterLength(name, at) == 1) {
                key += static_cast<char>(upper_[static_cast<unsigned char>(name[at])]);
                ++at;
                continue;
            }
            unsigned character = unsigned{static_cast<unsigned char>(name[at])} << 8 |
                                 unsigned{static_cast<unsigned char>(name[at + 1])};
            for (const Fold& fold : folds_) {
                if (character >= fold.from && character < fold.from + fold.count) {
                    character = fold.to + (character - fold.from);
                    break;
                }
            }
            key += static_cast<char>(character >> 8);
            key += static_cast<char>(character & 0xFF);
            at += 2;
        }
    }

    const std::vector<std::string>& superscriptDigits() const override { return superscripts_; }

private:
    unsigned number_;
    ByteMap upper_;
    std::array<bool, 256> lead_{};
    std::array<bool, 256> trail_{};
    std::span<const Fold> folds_;
    std::vector<std::string> superscripts_;
};

const std::array<StandIn, 6>& standIns()
{
    static const std::array<StandIn, 6> pages = {
        StandIn(1252, upper1252(), {"\xB9", "\xB2", "\xB3"}),
        StandIn(1253, upper1253(), {"\xB2", "\xB3"}),
        StandIn(932, asciiUpper(), {}, {{{0x81, 0x9F}, {0xE0, 0xFC}}, {{0x40, 0x7E}, {0x80, 0xFC}}, folds932}),
        StandIn(936, asciiUpper(), {}, {{{0x81, 0xFE}}, {{0x40, 0x7E}, {0x80, 0xFE}}, folds936}),
        StandIn(949, asciiUpper(), {"\xA9\xF6", "\xA9\xF7", "\xA9\xF8"},
                {{{0x81, 0xFE}}, {{0x41, 0x5A}, {0x61, 0x7A}, {0x81, 0xFE}}, folds949}),
        StandIn(950, asciiUpper(), {}, {{{0x81, 0xFE}}, {{0x40, 0x7E}, {0xA1, 0xFE}}, folds950}),
    };
    return pages;
}

#ifndef _WIN32
std::atomic<const CodePage*> chosen{nullptr};
#endif

}  // namespace

const CodePage* standInCodePage(unsigned number)
{
    for (const StandIn& page : standIns()) {
        if (page.number() == number)
            return &page;
    }
    return nullptr;
}

#ifndef _WIN32
const CodePage& ansiCodePage()
{
    const CodePage* page = chosen.load(std::memory_order_acquire);
    return page ? *page : standIns()[0];
}

bool useStandInCodePage(unsigned number)
{
    const CodePage* page = standInCodePage(number);
    if (page)
        chosen.store(page, std::memory_order_release);
    return page != nullptr;
}
#endif

std::size_t findSeparator(std::string_view path, std::size_t from, char separator)
{
    if (separator != '\\')
        return path.find(separator, from);
    const CodePage& page = ansiCodePage();
    for (std::size_t at = from; at < path.size();) {
        if (path[at] == '\\' || path[at] == '/')
            return at;
        at += page.characterLength(path, at);
    }
    return std::string_view::npos;
}

void slashSeparators(std::string& path, char separator)
{
    if (separator == '/')
        return;
    for (std::size_t at = findSeparator(path, 0, separator); at != std::string::npos;
         at = findSeparator(path, at + 1, separator))
        path[at] = '/';
}

std::size_t lastComponentStart(std::string_view path, char separator)
{
    std::size_t start = 0;
    for (std::size_t at = findSeparator(path, 0, separator); at != std::string_view::npos;
         at = findSeparator(path, at + 1, separator))
        start = at + 1;
    return start;
}

std::string_view withoutTrailingSeparators(std::string_view path, char separator)
{
    std::size_t end = 0;  // after the last character that is no separator
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t next = findSeparator(path, at, separator);
        if (next == std::string_view::npos)
            return path;
        if (next > at)
            end = next;
        at = next + 1;
    }
    return path.substr(0, end != 0 ? end : std::min<std::size_t>(path.size(), 1));
}

}  // namespace kelx
