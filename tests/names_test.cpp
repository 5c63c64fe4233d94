// The name rules under the Windows rules read a name as the ANSI code page's
// characters: the same bytes are one name, two names, a backslash or none, as the code
// page reads them. Each test picks its code page's stand-in (CTest runs each test in a
// process of its own, and the fixture puts 1252 back for a run of them all).
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "container/format.h"
#include "container/names.h"
#include "kelx/result.h"
#include "lib/naming.h"
#include "platform/codepage.h"
#include "platform/display.h"
#include "tests/memory_fs.h"
#include "tests/support.h"

namespace kelx {
namespace {

class CodePage : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override { ASSERT_TRUE(useStandInCodePage(GetParam())); }
    void TearDown() override { useStandInCodePage(1252); }
};

INSTANTIATE_TEST_SUITE_P(Names, CodePage, ::testing::Values(1252u, 1253u, 932u, 949u),
                         [](const ::testing::TestParamInfo<unsigned>& page) { return std::to_string(page.param); });

constexpr std::string_view backslash = "a backslash in the name";

// A listing's text read back as the code page reads it: each character whole, and
// each backslash of its own the start of an escape. `shown` is what a terminal is
// shown: "?" for each escape but that of a backslash.
std::string readBack(std::string_view listed, std::string& shown)
{
    std::string bytes;
    shown.clear();
    for (std::size_t at = 0; at < listed.size();) {
        const std::size_t length = ansiCodePage().characterLength(listed, at);
        if (length == 1 && listed[at] == '\\' && at + 4 <= listed.size()) {
            const auto digit = [&](std::size_t i) { return static_cast<unsigned>(listed[at + i] - '0'); };
            const char byte = static_cast<char>(digit(1) << 6 | digit(2) << 3 | digit(3));
            bytes += byte;
            shown += byte == '\\' ? '\\' : '?';
            at += 4;
            continue;
        }
        bytes.append(listed.substr(at, length));
        shown.append(listed.substr(at, length));
        at += length;
    }
    return bytes;
}

// The start of `problem`, as long as `expected`, and empty exactly where it is.
bool startsAs(const std::string& problem, std::string_view expected)
{
    return expected.empty() ? problem.empty() : problem.starts_with(expected);
}

TEST_P(CodePage, NamesAreJudgedAsItsCharacters)
{
    struct Case {
        unsigned page;
        std::string_view name;
        std::string_view posix;    // the reason under the POSIX rules, which read no code page
        std::string_view windows;  // and under the Windows rules
        std::string_view listed;   // as a listing under the Windows rules writes it
    };
    const Case cases[] = {
        // 表 (95 5C), 予 (97 5C), ポ (83 7C), ア (83 41), ヂ (83 61): everyday Japanese.
        {932, "\x95\x5C.txt", backslash, "", "\x95\x5C.txt"},
        {932, "\x97\x5C", backslash, "", "\x97\x5C"},
        {932, "\x83\x7C.txt", "", "", "\x83\x7C.txt"},
        {932, "\x83\x41.txt", "", "", "\x83\x41.txt"},
        // After a character, the next byte starts one of its own: ― (81 5C) then "\".
        {932, "\x81\x5C\x5C", backslash, backslash, "\x81\x5C\\134"},
        // A half-width katakana is one byte, so the backslash after it is one.
        {932, "\xB1\x5C", backslash, backslash, "\xB1\\134"},
        // No character ends in a byte below 0x40: the ":" after a lead byte is a ":",
        // and the lead byte, which starts no character, is escaped, so that no
        // backslash written after it becomes its trail.
        {932, "\x81:b", "", "\"\x81:b\" holds a \":\"", "\\201:b"},
        // Nor does a control byte, which a terminal would obey: it is shown marked.
        {932, "\x81\x1B[2J", "", "\"\x81\x1B[2J\" holds a control character", "\\201\\033[2J"},
        {932, "a\x95", "", "", "a\\225"},  // a lead byte at the end stands alone
        {932, "COM\xB9", "", "", "COM\xB9"},
        // The same bytes in 1252: a backslash and a bar.
        {1252, "\x95\x5C.txt", backslash, backslash, "\x95\\134.txt"},
        {1252, "\x83\x7C.txt", "", "\"\x83|.txt\" holds a \"|\", which Windows does not take in a name",
         "\x83|.txt"},
        {1252, "COM\xB9", "", "\"COM\xB9\" is a device name on Windows", "COM\xB9"},
        {1252, "\xC9.txt", "", "", "\xC9.txt"},
        // 949 has no character that ends in 5C or 7C.
        {949, "\x95\x5C.txt", backslash, backslash, "\\225\\134.txt"},
        {949, "\x95\x7C", "", "\"\x95|\" holds a \"|\"", "\\225|"},
        {949, "\x81\x41.txt", "", "", "\x81\x41.txt"},  // 갂
        {949, "COM\xA9\xF6", "", "\"COM\xA9\xF6\" is a device name on Windows", "COM\xA9\xF6"},  // COM¹
        {949, "COM\xB9", "", "", "COM\\271"},  // a lead byte at the end
        {1253, "COM\xB2", "", "\"COM\xB2\" is a device name on Windows", "COM\xB2"},
        {1253, "COM\xB9", "", "", "COM\xB9"},  // Ή, not ¹
    };
    for (const Case& c : cases) {
        if (c.page != GetParam())
            continue;
        SCOPED_TRACE(std::string(c.name));
        EXPECT_PRED2(startsAs, nameProblem(c.name, NameRules::posix), c.posix);
        EXPECT_PRED2(startsAs, nameProblem(c.name, NameRules::windows), c.windows);
        std::string listed;
        appendListable(listed, c.name, NameRules::windows);
        EXPECT_EQ(listed, c.listed);
        // It reads back to the name; a terminal is shown "?" for each byte it
        // escapes, a backslash as it is.
        std::string expectedShown;
        EXPECT_EQ(readBack(listed, expectedShown), c.name);
        std::string shown;
        appendDisplayable(shown, c.name, NameRules::windows);
        EXPECT_EQ(shown, expectedShown);
    }
}

// Which names one folder may not hold both of: those Windows upper-cases alike, for
// every letter of the code page, and those the code page writes twice.
TEST_P(CodePage, NamesWindowsTakesAsOneShareAKey)
{
    struct Case {
        unsigned page;
        std::string_view a;
        std::string_view b;
        bool oneName;
    };
    const Case cases[] = {
        {1252, "Save.dat", "save.DAT", true},
        {1252, "\xC9.txt", "\xE9.txt", true},  // É é
        {1252, "\x9F", "\xFF", true},          // Ÿ ÿ
        {1252, "\x8A", "\x9A", true},          // Š š
        {1252, "\xD7", "\xF7", false},         // × ÷
        {1252, "\xD3", "\xF2", false},         // Ó ò
        {1252, "\x83\x41", "\x83\x61", true},  // ƒA ƒa
        {1253, "\xC1", "\xE1", true},          // Α α
        {1253, "\xD3", "\xF3", true},          // Σ σ
        {1253, "\xD3", "\xF2", true},          // Σ ς
        {1253, "\xF3", "\xF2", true},          // σ ς
        {1253, "\xD7", "\xF7", true},          // Χ χ
        {1253, "\xA2", "\xDC", true},          // Ά ά
        {1253, "\xB5", "\xCC", false},         // µ Μ: Windows leaves the micro sign alone
        {932, "\x83\x41.txt", "\x83\x61.txt", false},  // ア ヂ
        {932, "\x82\x60", "\x82\x81", true},           // Ａ ａ
        {932, "\x83\x9F", "\x83\xBF", true},           // Α α
        {932, "\x87\x54", "\xFA\x40", true},           // Ⅰ ⅰ
        {932, "\xED\x40", "\xFA\x5C", true},           // 纊, written twice
        {932, "\xB1", "\x83\x41", false},              // ｱ ア
        {932, "Save.dat", "save.DAT", true},
        {949, "\x81\x41", "\x81\x61", false},  // 갂 갵
        {949, "\xA3\xC1", "\xA3\xE1", true},   // Ａ ａ
        {949, "\xA8\xA1", "\xA9\xA1", true},   // Æ æ
        {949, "\xA9\xA5", "I", false},         // ı I
    };
    std::string a;
    std::string b;
    for (const Case& c : cases) {
        if (c.page != GetParam())
            continue;
        SCOPED_TRACE(std::string(c.a) + " " + std::string(c.b));
        assignListingKey(a, c.a, NameRules::windows);
        assignListingKey(b, c.b, NameRules::windows);
        EXPECT_EQ(a == b, c.oneName);
        assignListingKey(a, c.a, NameRules::posix);
        assignListingKey(b, c.b, NameRules::posix);
        EXPECT_NE(a, b);
        // The reading walk and the packer refuse the second as a repeat.
        ListingNames names(NameRules::windows);
        ASSERT_TRUE(names.add(0, c.a));
        EXPECT_EQ(names.add(0, c.b), !c.oneName);
    }
}

// The icon file is the one icon.sys names, ASCII letters compared without case and
// the last one winning: under the Windows rules only in bytes that are characters of
// their own, so that in 932 ア.ico (83 41) names ア.ico and not ヂ.ico (83 61) after
// it. Under the POSIX rules 41 and 61 are letters, as in every UTF-8 name.
TEST_P(CodePage, TheIconFileIsNamedByItsCharacters)
{
    using test::MemoryFileSystem;
    struct Case {
        unsigned page;
        NameRules rules;
        std::uint8_t iconContents;  // of the file the header points at
    };
    const Case cases[] = {
        {932, NameRules::windows, 'A'},
        {932, NameRules::posix, 'a'},
    };
    for (const Case& c : cases) {
        if (c.page != GetParam())
            continue;
        SCOPED_TRACE(c.rules == NameRules::windows ? "Windows rules" : "POSIX rules");
        MemoryFileSystem fs;
        fs.rules = c.rules;
        std::vector<std::uint8_t> iconSys(iconSysSize, 0);
        const std::string_view named = "\x83\x41.ico";
        std::copy(named.begin(), named.end(), iconSys.begin() + iconNameOffset);
        fs.addFile("./save/icon.sys", iconSys);
        fs.addFile("./save/\x83\x41.ico", {'A'});  // listed before the other
        fs.addFile("./save/\x83\x61.ico", {'a'});
        ASSERT_EQ(runProgram(fs, "a", "save").status, ok);
        const std::vector<std::uint8_t> container = fs.takeContents("save.kel");
        const ArchiveHeader header = decodeHeader(std::span<const std::uint8_t, headerSize>(container.data(), headerSize));
        ASSERT_LT(header.iconOffset, container.size());
        EXPECT_EQ(container[header.iconOffset], c.iconContents);
    }
}

// An argument and a path under the "\" separator: a trail byte 5C never separates.
TEST_P(CodePage, PathsSeparateBetweenCharacters)
{
    struct Case {
        unsigned page;
        std::string_view argument;
        std::string_view container;
        std::string_view folder;
        std::string_view slashed;  // the argument with "/" between its components
    };
    const Case cases[] = {
        {932, "\x97\x5C", "\x97\x5C.kel", ".\\\x97\x5C", "\x97\x5C"},         // 予
        {932, "\x97\x5C\\", "\x97\x5C.kel", ".\\\x97\x5C", "\x97\x5C/"},      // 予, completed
        {932, "\x95\x5C\\\x97\x5C", "\x95\x5C\\\x97\x5C.kel", ".\\\x95\x5C\\\x97\x5C", "\x95\x5C/\x97\x5C"},
        {932, "v1.\x97\x5C", "v1.\x97\x5C", ".\\v1", "v1.\x97\x5C"},
        {932, "\x95\x5C.d\\g", "\x95\x5C.d\\g.kel", ".\\\x95\x5C.d\\g", "\x95\x5C.d/g"},
        // In 1252 the same bytes are "—\": the backslash trails and is dropped.
        {1252, "\x97\x5C", "\x97.kel", ".\\\x97", "\x97/"},
        {1252, "\x95\x5C.d\\g", "\x95\\.d\\g.kel", ".\\\x95\\.d\\g", "\x95/.d/g"},
        {949, "\x97\x5C", "\x97.kel", ".\\\x97", "\x97/"},
        {1253, "\xD3\x5C", "\xD3.kel", ".\\\xD3", "\xD3/"},  // Σ and a separator
    };
    for (const Case& c : cases) {
        if (c.page != GetParam())
            continue;
        SCOPED_TRACE(std::string(c.argument));
        EXPECT_EQ(archiveFileName(c.argument, '\\', NameRules::windows), c.container);
        EXPECT_EQ(folderPathFor(c.argument, '\\', NameRules::windows), c.folder);
        std::string slashed(c.argument);
        slashSeparators(slashed, '\\');
        EXPECT_EQ(slashed, c.slashed);
    }
}

// Under the Windows rules (code page 1252 here) É.txt and é.txt are twins as Save.dat
// and save.DAT are: "x" refuses the second as a repeat, naming it, before anything is
// made for it, and "a" of a folder that holds both refuses the second as it lists it.
TEST(CaseTwins, EveryLetterOfTheCodePageHasItsCase)
{
    using test::ContainerBuilder;
    using test::MemoryFileSystem;
    const std::pair<std::string, std::string> twins[] = {{"Save.dat", "save.DAT"}, {"\xC9.txt", "\xE9.txt"}};
    for (const auto& [first, second] : twins) {
        SCOPED_TRACE(second);
        for (const NameRules rules : {NameRules::posix, NameRules::windows}) {
            const bool windows = rules == NameRules::windows;
            std::string shown;  // as the console of a run under these rules shows the name
            appendDisplayable(shown, second, rules);
            MemoryFileSystem unpacked;
            unpacked.rules = rules;
            unpacked.addFile("save.kel", ContainerBuilder(2).file(first, {1}).file(second, {2}).end().bytes());
            const test::ProgramRun extracted = runProgram(unpacked, "x", "save");
            EXPECT_EQ(extracted.status, windows ? corrupted : ok);
            EXPECT_EQ(extracted.console.find("\"" + shown + "\" repeats an earlier name in this folder\n") !=
                          std::string::npos,
                      windows)
                << extracted.console;
            EXPECT_EQ(unpacked.find("./save/" + second) != nullptr, !windows);

            MemoryFileSystem packed;
            packed.rules = rules;
            packed.addFile("./save/" + first, {1});
            packed.addFile("./save/" + second, {2});
            const test::ProgramRun made = runProgram(packed, "a", "save");
            EXPECT_EQ(made.status, windows ? badName : ok);
            EXPECT_EQ(made.console.find("kel-x: ./save/" + shown +
                                        ": differs from an earlier name in this folder only in case, which Windows "
                                        "takes as one name\n") != std::string::npos,
                      windows)
                << made.console;
        }
    }
}

}  // namespace
}  // namespace kelx
