#include "container/format.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "container/names.h"
#include "lib/naming.h"
#include "platform/display.h"

#include "tests/support.h"

namespace kelx {
namespace {

using test::Bytes;

TEST(Layout, HeaderFieldsSitAtTheirOffsetsLittleEndian)
{
    ArchiveHeader header;
    header.entryCount = 0x04030201;
    header.iconSysOffset = 0x08070605;
    header.iconOffset = 0x0C0B0A09;
    const HeaderBytes bytes = encodeHeader(header);
    const HeaderBytes expected = {'k', 'E', 'l', 'v', 'o', 0, 0, 0, 1, 2, 3, 4, 5, 6,
                                  7,   8,   9,   10,  11,  12, 0, 0, 0, 0};
    EXPECT_EQ(bytes, expected);

    const ArchiveHeader back = decodeHeader(bytes);
    EXPECT_EQ(back.magic, containerMagic);
    EXPECT_EQ(back.entryCount, header.entryCount);
    EXPECT_EQ(back.iconSysOffset, header.iconSysOffset);
    EXPECT_EQ(back.iconOffset, header.iconOffset);
}

TEST(Layout, RecordFieldsSitAtTheirOffsetsLittleEndian)
{
    const EntryRecord record = makeRecord("x.bin", RecordKind::file, 0x11223344);
    const RecordBytes bytes = encodeRecord(record);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), std::string("x.bin\0", 6));
    EXPECT_TRUE(std::all_of(bytes.begin() + 5, bytes.begin() + 48, [](auto b) { return b == 0; }));
    EXPECT_EQ(Bytes(bytes.begin() + 48, bytes.end()), (Bytes{0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0}));

    const RecordBytes folder = encodeRecord(makeRecord("sub", RecordKind::folder, 7));
    EXPECT_EQ(Bytes(folder.begin() + 48, folder.end()), (Bytes{0, 0, 0, 0, 0x20, 0, 0, 0}));
}

TEST(Layout, FortyEightByteNameFillsTheFieldWithoutTerminator)
{
    const std::string name(48, 'n');
    const RecordBytes bytes = encodeRecord(makeRecord(name, RecordKind::file, 0));
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 48), name);
    EXPECT_EQ(decodeRecord(bytes).nameView(), name);
}

TEST(Layout, RecordsClassifyByFirstNameByteThenFolderBit)
{
    struct Case {
        const char* label;
        Bytes name;
        std::uint32_t size;
        std::uint32_t flags;
        RecordKind kind;
    };
    const Case cases[] = {
        {"folder bit alone", {'d'}, 0, 0x20, RecordKind::folder},
        {"folder bit with others", {'d'}, 0, 0x21, RecordKind::folder},
        {"other bits only", {'f'}, 3, 0x01, RecordKind::file},
        {"no bits", {'f'}, 3, 0, RecordKind::file},
        {"zero first byte, rest set", {0, 'x', 'y'}, 99, 0x20, RecordKind::end},
        {"all zero", {}, 0, 0, RecordKind::end},
    };
    for (const Case& c : cases) {
        test::ContainerBuilder builder;
        builder.record(std::string(c.name.begin(), c.name.end()), c.size, c.flags);
        const Bytes& all = builder.bytes();
        RecordBytes bytes;
        std::copy(all.end() - recordSize, all.end(), bytes.begin());
        EXPECT_EQ(decodeRecord(bytes).kind(), c.kind) << c.label;
    }
}

TEST(Names, ArgumentsGiveContainerAndFolder)
{
    struct Case {
        const char* argument;
        char separator;
        const char* container;
        const char* folder;
    };
    const Case cases[] = {
        {"game", '\\', "game.kel", ".\\game"},
        {"game.kel", '\\', "game.kel", ".\\game"},
        {"my.save.kel", '\\', "my.save.kel", ".\\my.save"},
        {"saves\\game.kel", '\\', "saves\\game.kel", ".\\saves\\game"},
        {"..\\game.kel", '\\', "..\\game.kel", ".\\..\\game"},
        // The dot rules read the last component only: a dot in a folder above
        // neither names the container nor cuts the folder.
        {"backup.old\\game", '\\', "backup.old\\game.kel", ".\\backup.old\\game"},
        {"..\\game", '\\', "..\\game.kel", ".\\..\\game"},
        {"game", '/', "game.kel", "./game"},
        {"saves/game.kel", '/', "saves/game.kel", "./saves/game"},
        {"../game.kel", '/', "../game.kel", "./../game"},
        {"backup.old/game", '/', "backup.old/game.kel", "./backup.old/game"},
        {"backup.old/game.kel", '/', "backup.old/game.kel", "./backup.old/game"},
        {"../game", '/', "../game.kel", "./../game"},
        {"../v1.2", '/', "../v1.2", "./../v1"},
        // Shell completion's trailing separator names the same folder.
        {"save/", '/', "save.kel", "./save"},
        {"save//", '/', "save.kel", "./save"},
        {"save\\", '\\', "save.kel", ".\\save"},
        // An absolute argument is its own place, cut at its last dot as any other.
        {"/tmp/work/game", '/', "/tmp/work/game.kel", "/tmp/work/game"},
        {"/tmp/work/game.kel", '/', "/tmp/work/game.kel", "/tmp/work/game"},
        {"/tmp/v1.2/game", '/', "/tmp/v1.2/game.kel", "/tmp/v1.2/game"},
        {"/tmp/v1.2", '/', "/tmp/v1.2", "/tmp/v1"},
        {"C:\\saves\\game", '\\', "C:\\saves\\game.kel", "C:\\saves\\game"},
        {"z:/saves/game.kel", '\\', "z:/saves/game.kel", "z:/saves/game"},
        {"\\\\server\\share\\game", '\\', "\\\\server\\share\\game.kel", "\\\\server\\share\\game"},
        // Relative to a drive's own folder, or to the current drive's root: as given.
        {"C:game", '\\', "C:game.kel", "C:game"},
        {"\\users\\game", '\\', "\\users\\game.kel", "\\users\\game"},
        {"/tmp/game", '\\', "/tmp/game.kel", "/tmp/game"},
        // Windows takes "/" as a separator too.
        {"game/", '\\', "game.kel", ".\\game"},
        {"../game", '\\', "../game.kel", ".\\../game"},
        // A leading "./" names the current folder anyway.
        {"./game", '/', "game.kel", "./game"},
        {"././/game.kel", '/', "game.kel", "./game"},
        {".\\game", '\\', "game.kel", ".\\game"},
        {"./game", '\\', "game.kel", ".\\game"},
        // Three dots are a name, and the prefix's own "." is never the cut point.
        {"....", '/', "....", "./..."},
    };
    for (const Case& c : cases) {
        const NameRules rules = c.separator == '\\' ? NameRules::windows : NameRules::posix;
        EXPECT_EQ(archiveFileName(c.argument, c.separator, rules), c.container) << c.argument;
        EXPECT_EQ(folderPathFor(c.argument, c.separator, rules), c.folder) << c.argument;
    }
}

// An argument that names nothing to work on is refused by the rules themselves, and
// so by every caller: the program, the C and C++ interfaces, Python. Under the Windows
// rules "\\" and drive letters name roots, on a stand-in that joins with "/" too; under
// the POSIX rules they are names like any other.
TEST(Names, ArgumentsThatNameNothingAreRefused)
{
    constexpr const char* empty = "an empty name names no folder or container";
    constexpr const char* folder = "a folder, not a container";
    constexpr const char* noStem = "no folder name before its last dot";
    struct Case {
        const char* argument;
        char separator;
        NameRules rules;
        const char* container;  // null: refused
        const char* folder;     // null: refused
        const char* reason;     // null: none
        const char* named;      // what a refusal names
    };
    constexpr NameRules posix = NameRules::posix, windows = NameRules::windows;
    const Case cases[] = {
        {"", '/', posix, nullptr, nullptr, empty, ""},
        {"", '\\', windows, nullptr, nullptr, empty, ""},
        {".", '/', posix, nullptr, nullptr, folder, "."},
        {"./", '/', posix, nullptr, nullptr, folder, "."},
        {"..", '\\', windows, nullptr, nullptr, folder, ".."},
        {"saves/..", '/', posix, nullptr, nullptr, folder, "saves/.."},
        {"saves\\.\\", '\\', windows, nullptr, nullptr, folder, "saves\\."},
        {"/", '/', posix, nullptr, nullptr, folder, "/"},
        {"//", '/', posix, nullptr, nullptr, folder, "//"},
        {"/", '\\', windows, nullptr, nullptr, folder, "/"},
        {"\\", '\\', windows, nullptr, nullptr, folder, "\\"},
        {"\\", '/', windows, nullptr, nullptr, folder, "\\"},
        {"C:\\", '\\', windows, nullptr, nullptr, folder, "C:\\"},
        {"c:/", '/', windows, nullptr, nullptr, folder, "c:/"},
        {"C:", '\\', windows, nullptr, nullptr, folder, "C:"},
        {"C:..", '\\', windows, nullptr, nullptr, folder, "C:.."},
        {"C:\\", '/', posix, "C:\\.kel", "./C:\\", nullptr, ""},
        {"\\", '/', posix, "\\.kel", "./\\", nullptr, ""},
        // A container whose folder would be no name: the current folder, the one
        // above, a root. A container inside the folder it names is no such thing.
        {".kel", '/', posix, ".kel", nullptr, noStem, ".kel"},
        {"save/.kel", '/', posix, "save/.kel", "./save/", nullptr, ""},
        {"./.kel", '/', posix, ".kel", nullptr, noStem, ".kel"},
        {"...", '/', posix, "...", nullptr, noStem, "..."},
        {"saves/..kel", '/', posix, "saves/..kel", nullptr, noStem, "saves/..kel"},
        {"/.kel", '/', posix, "/.kel", nullptr, noStem, "/.kel"},
        {"C:.kel", '\\', windows, "C:.kel", nullptr, noStem, "C:.kel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(archiveFileName(c.argument, c.separator, c.rules), c.container ? c.container : "");
        EXPECT_EQ(folderPathFor(c.argument, c.separator, c.rules), c.folder ? c.folder : "");
        const Outcome container = namesContainer(c.argument, c.separator, c.rules);
        const Outcome named = namesFolder(c.argument, c.separator, c.rules);
        EXPECT_EQ(container.succeeded(), c.container != nullptr);
        EXPECT_EQ(named.succeeded(), c.folder != nullptr);
        EXPECT_EQ(named.systemMessage, c.reason ? c.reason : "");
        EXPECT_EQ(named.path, c.named);
        EXPECT_EQ(named.code, c.reason ? readFailed : ok);
        // A folder named by its form fails as a folder found at a container's name.
        EXPECT_EQ(named.kind == FailureKind::folderNotContainer, c.reason == folder);
        // The C interface gives NULL, and the reason; the C++ interface follows it.
        if (c.rules == nativeFileSystem().nameRules() && c.separator == nativeFileSystem().separator()) {
            EXPECT_EQ(containerNamedBy(c.argument), c.container ? c.container : "");
            EXPECT_EQ(folderNamedBy(c.argument), c.folder ? c.folder : "");
            EXPECT_EQ(argumentProblem(c.argument), c.reason ? c.reason : "");
            char* given = kelx_folder_named_by(c.argument);
            EXPECT_EQ(given == nullptr, c.folder == nullptr);
            kelx_free(given);
        }
    }
    char* none = kelx_container_named_by(nullptr);
    EXPECT_EQ(none, nullptr);
    char* why = kelx_argument_problem(nullptr);
    EXPECT_STREQ(why, empty);
    kelx_free(why);
}

TEST(Names, OnlyPlainComponentsAreSafe)
{
    for (const char* safe : {"a", "x.bin", "...", ".hidden", "a b", "é"})
        EXPECT_TRUE(nameProblem(safe, NameRules::posix).empty()) << safe;
    for (const char* unsafe : {"", ".", "..", "a/b", "a\\b", "/", "\\", "../x"})
        EXPECT_FALSE(nameProblem(unsafe, NameRules::posix).empty()) << unsafe;
}

TEST(Names, WindowsRulesRefuseWhatWindowsWouldChange)
{
    for (const char* safe : {"a", "x.bin", "...a", "CONSOLE", "con1", "com0", "COM10", "lpt", "nul_", "a b", "é",
                             "comé", ".hidden"})
        EXPECT_TRUE(nameProblem(safe, NameRules::windows).empty()) << safe;
    for (const char* unsafe :
         {"a:b", "c:", "file::$DATA", "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b", "tab\there", "dot.", "space ",
          "..", ".", "a/b", "a\\b", "CON", "con", "Prn", "aux.txt", "NUL.tar.gz", "COM1", "com9.log", "LPT1",
          "lpt9", "CON .txt", "nul   ", "aux  .c", "CONIN$", "conout$.log", "COM\xB9", "lpt\xB2.txt", "Com\xB3", "CLOCK$"}) {
        EXPECT_FALSE(nameProblem(unsafe, NameRules::windows).empty()) << unsafe;
    }
    // A refusal names the entry and the rule.
    for (const auto& [name, reason] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"aux.txt", "\"aux.txt\" is a device name on Windows"},
             {"a:b", "\"a:b\" holds a \":\", which Windows does not take in a name"},
             {"trail.", "\"trail.\" ends in a dot or a space, which Windows drops"},
             {"tab\there", "\"tab\there\" holds a control character"}}) {
        EXPECT_TRUE(nameProblem(name, NameRules::windows).starts_with(reason)) << nameProblem(name, NameRules::windows);
    }
    // Linux takes them all but the separators and the dot names.
    EXPECT_TRUE(nameProblem("a:b?", NameRules::posix).empty());
    EXPECT_TRUE(nameProblem("CON", NameRules::posix).empty());
}

TEST(Names, CaseIsIgnoredForAsciiLettersOnly)
{
    for (NameRules rules : {NameRules::posix, NameRules::windows}) {
        EXPECT_TRUE(equalsIgnoringCase("ICON.SYS", "icon.sys", rules));
        EXPECT_TRUE(equalsIgnoringCase("Icon.Sys", "iCON.sYS", rules));
        EXPECT_FALSE(equalsIgnoringCase("icon.sys", "icon.sy", rules));
        EXPECT_FALSE(equalsIgnoringCase("\xC9", "\xE9", rules));  // Latin-1 É and é stay apart
        EXPECT_FALSE(equalsIgnoringCase("[", "{", rules));        // 0x5B and 0x7B differ by 32 too
    }
}

// A depth-first walk of random listings: names from a small alphabet, so that they
// repeat within a listing and across the folders around it, and enough of them that
// the table grows and its runs wrap, against one set per listing.
TEST(Names, EachOpenListingRefusesOnlyItsOwnRepeats)
{
    for (NameRules rules : {NameRules::posix, NameRules::windows}) {
        std::minstd_rand random(rules == NameRules::posix ? 3 : 4);
        ListingNames names(rules);
        std::vector<std::set<std::string>> model(1);
        for (int step = 0; step < 60000; ++step) {
            const std::size_t depth = model.size() - 1;
            const unsigned choice = random() % 16;
            if (choice == 0 && model.size() < 12) {
                model.emplace_back();
            } else if (choice == 1 && depth > 0) {
                names.close(depth);
                model.pop_back();
            } else {
                std::string name(1 + random() % (random() % 8 == 0 ? nameSize : 3), 'a');
                for (char& c : name)
                    c = "abAB."[random() % 5];
                std::string key = name;
                for (char& c : key)
                    c = rules == NameRules::windows && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
                ASSERT_EQ(names.add(depth, name), model.back().insert(key).second)
                    << name << " at depth " << depth << ", step " << step;
            }
        }
    }
}

TEST(Names, IconNameRunsFromByte260ToItsZero)
{
    std::array<std::uint8_t, iconSysSize> image{};
    EXPECT_EQ(iconNameIn(image), "");
    const std::string_view name = "a.ico";
    std::copy(name.begin(), name.end(), image.begin() + iconNameOffset);
    EXPECT_EQ(iconNameIn(image), "a.ico");
    std::fill(image.begin() + iconNameOffset, image.end(), 'z');
    EXPECT_EQ(iconNameIn(image).size(), iconSysSize - iconNameOffset);
}

TEST(Names, WhatATerminalWouldObeyShowsAsQuestionMarks)
{
    struct Case {
        const char* label;
        std::string_view name;
        const char* posix;    // a UTF-8 terminal
        const char* windows;  // the ANSI code page
    };
    const Case cases[] = {
        {"C0 and DEL", "a\x1b[2Jb\x7f\n\tc", "a?[2Jb???c", "a?[2Jb???c"},
        {"C1 CSI in UTF-8", "a\xC2\x9B" "31mb", "a?31mb", "a\xC2\x9B" "31mb"},
        {"C1 range ends", "\xC2\x80\xC2\x9F\xC2\xA0", "??\xC2\xA0", "\xC2\x80\xC2\x9F\xC2\xA0"},
        {"lone 8-bit bytes", "c\x80\x9B\xFF", "c???", "c\x80\x9B\xFF"},
        {"cut sequence", "\xE3\x81", "??", "\xE3\x81"},
        {"overlong and surrogate", "\xC0\xAF\xED\xA0\x80", "?????", "\xC0\xAF\xED\xA0\x80"},
        {"kana", "\xE3\x81\x8B\xE3\x81\xAA", "\xE3\x81\x8B\xE3\x81\xAA", "\xE3\x81\x8B\xE3\x81\xAA"},
        // Marks that turn the text's direction, or break its line, would let a name
        // pass for another: "report\u202Egpj.exe" shows as "reportexe.jpg".
        {"right-to-left override", "report\xE2\x80\xAEgpj.exe", "report?gpj.exe", "report\xE2\x80\xAEgpj.exe"},
        {"Arabic letter mark, LRM, RLM", "\xD8\x9C" "a\xE2\x80\x8E\xE2\x80\x8F", "?a??",
         "\xD8\x9C" "a\xE2\x80\x8E\xE2\x80\x8F"},
        {"embeddings and isolates, ends of both ranges", "\xE2\x80\xAA\xE2\x80\xAD\xE2\x81\xA6\xE2\x81\xA9",
         "????", "\xE2\x80\xAA\xE2\x80\xAD\xE2\x81\xA6\xE2\x81\xA9"},
        {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a?b?", "a\xE2\x80\xA8" "b\xE2\x80\xA9"},
        {"neighbours stay", "\xE2\x80\x8D\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5", "\xE2\x80\x8D?\xE2\x80\xAF\xE2\x81\xA5",
         "\xE2\x80\x8D\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5"},
        {"accents and a 4-byte character", "caf\xC3\xA9 \xF0\x9F\x8E\xAE", "caf\xC3\xA9 \xF0\x9F\x8E\xAE",
         "caf\xC3\xA9 \xF0\x9F\x8E\xAE"},
    };
    for (const Case& c : cases) {
        std::string posix;
        std::string windows;
        appendDisplayable(posix, c.name, NameRules::posix);
        appendDisplayable(windows, c.name, NameRules::windows);
        EXPECT_EQ(posix, c.posix) << c.label;
        EXPECT_EQ(windows, c.windows) << c.label;
    }
}

}  // namespace
}  // namespace kelx
