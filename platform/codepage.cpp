// The code pages known without Windows, for checking names under the Windows rules
// on other platforms. They tell characters apart as Windows does (the lead bytes of
// the double-byte code pages) and fold the letters of the single-byte code pages and
// the ASCII letters; of a double-byte character, only the full-width Latin letters of
// 932, 936 and 949 are folded. The Windows program asks Windows itself instead
// (codepage_win32.cpp).
#include "platform/codepage.h"

#include <array>
#include <atomic>
#include <cstdint>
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

struct DoubleByteLetters {
    unsigned char lead = 0;   // the lead byte of the full-width Latin letters
    unsigned char small = 0;  // the trail byte of the small a; z follows 25 on
    unsigned char capital = 0;
};

class StandIn final : public CodePage {
public:
    // `leads` holds the runs of lead bytes, each as its first and its last byte.
    StandIn(unsigned number, ByteMap upper, std::vector<std::pair<unsigned, unsigned>> leads,
            DoubleByteLetters fullWidth, std::vector<std::string> superscripts)
        : number_(number), upper_(upper), fullWidth_(fullWidth), superscripts_(std::move(superscripts))
    {
        for (const auto& [first, last] : leads) {
            for (unsigned b = first; b <= last; ++b)
                lead_[b] = true;
        }
    }
    StandIn(unsigned number, ByteMap upper, std::vector<std::string> superscripts)
        : StandIn(number, upper, {}, {}, std::move(superscripts))
    {
    }

    unsigned number() const override { return number_; }

    std::size_t characterLength(std::string_view text, std::size_t at) const override
    {
        return lead_[static_cast<unsigned char>(text[at])] && at + 1 < text.size() && text[at + 1] != '\0' ? 2 : 1;
    }

    void appendCaseKey(std::string& key, std::string_view name) const override
    {
        for (std::size_t at = 0; at < name.size();) {
            const auto first = static_cast<unsigned char>(name[at]);
            if (characterLength(name, at) == 1) {
                key += static_cast<char>(upper_[first]);
                ++at;
                continue;
            }
            auto second = static_cast<unsigned char>(name[at + 1]);
            if (first == fullWidth_.lead && second >= fullWidth_.small && second < fullWidth_.small + 26)
                second = static_cast<unsigned char>(second - fullWidth_.small + fullWidth_.capital);
            key += static_cast<char>(first);
            key += static_cast<char>(second);
            at += 2;
        }
    }

    const std::vector<std::string>& superscriptDigits() const override { return superscripts_; }

private:
    unsigned number_;
    ByteMap upper_;
    std::array<bool, 256> lead_{};
    DoubleByteLetters fullWidth_;
    std::vector<std::string> superscripts_;
};

const std::array<StandIn, 6>& standIns()
{
    static const std::array<StandIn, 6> pages = {
        StandIn(1252, upper1252(), {"\xB9", "\xB2", "\xB3"}),
        StandIn(1253, upper1253(), {"\xB2", "\xB3"}),
        StandIn(932, asciiUpper(), {{0x81, 0x9F}, {0xE0, 0xFC}}, {0x82, 0x81, 0x60}, {}),
        StandIn(936, asciiUpper(), {{0x81, 0xFE}}, {0xA3, 0xE1, 0xC1}, {}),
        StandIn(949, asciiUpper(), {{0x81, 0xFE}}, {0xA3, 0xE1, 0xC1}, {"\xA9\xF6", "\xA9\xF7", "\xA9\xF8"}),
        StandIn(950, asciiUpper(), {{0x81, 0xFE}}, {}, {}),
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

}  // namespace kelx
