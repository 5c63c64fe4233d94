// How the Windows rules read a name's bytes as characters.
//
// The Windows program names files in the ANSI code page. In the double-byte code pages
// (932, 936, 949, 950) the second byte of a character may be 0x5C, which is also "\",
// 0x7C ("|") or an ASCII letter: a rule that looks into a name byte by byte would take
// part of a character for a separator, a forbidden character or a letter to fold. So
// every rule that looks into a name under the Windows rules walks it here, one
// character at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelx {

class CodePage {
public:
    virtual ~CodePage() = default;

    // The code page's number (1252, 932, ...).
    virtual unsigned number() const = 0;

    // How many bytes the character that begins at `at` takes: 2 for a lead byte
    // followed by a byte that makes a character with it, 1 otherwise (a lead byte at
    // the end of the text, or before a byte no character of the code page ends in,
    // stands alone, and so does that byte). No byte below 0x40 ever ends a character,
    // so a dot, a space, a slash, a control byte and each of : < > " ? * are always
    // characters of their own. `at` is below `text.size()`.
    virtual std::size_t characterLength(std::string_view text, std::size_t at) const = 0;

    // Whether `byte` is one of the code page's lead bytes, which start a two-byte
    // character where a trail byte follows. One that characterLength finds standing
    // alone would still take the byte written after it as its trail, where a
    // terminal or a reader of the text meets the two side by side.
    virtual bool isLeadByte(unsigned char byte) const = 0;

    // Appends the key under which Windows takes `name` as the same name as another:
    // each character as Windows compares names without case (upper-cased in UTF-16).
    // Two names are one name on Windows exactly where their keys are equal.
    virtual void appendCaseKey(std::string& key, std::string_view name) const = 0;

    // How the code page writes the superscript digits 1, 2 and 3, which Windows takes
    // as port numbers after COM and LPT as it takes 1 to 9; none where it has none.
    virtual const std::vector<std::string>& superscriptDigits() const = 0;
};

// The code page the Windows rules read names in: on Windows, the ANSI code page the
// program runs with; elsewhere, where those rules are only checked (a stand-in file
// system, a container meant for Windows), code page 1252, the most common, unless a
// test chose another with useStandInCodePage.
const CodePage& ansiCodePage();

// The code pages known without Windows: 1252, 1253, 932, 936, 949 and 950. Null for
// any other number.
const CodePage* standInCodePage(unsigned number);

// Makes ansiCodePage() answer with the stand-in for `number` from now on; false (and
// nothing changed) where there is none, or on Windows, which has its own. For tests:
// a process picks it once, before any rule is asked.
bool useStandInCodePage(unsigned number);

// Paths as the walks and the naming rules take them apart. Under a "\\" separator (the
// Windows rules) "/" separates too, and the path is read as the ANSI code page's
// characters, so that the trail byte of "表" (95 5C) is never a separator; under "/"
// every "/" is one.

// Where the first separator at or after `from`, which is where a character begins,
// stands in `path`; npos where none does.
std::size_t findSeparator(std::string_view path, std::size_t from, char separator);

// Writes each separator of `path` as "/", as the library hands paths on.
void slashSeparators(std::string& path, char separator);

// Where the last component of `path` begins: just after its last separator, or at 0.
std::size_t lastComponentStart(std::string_view path, char separator);

// `path` without the separators that trail it (shell completion adds one to a
// folder's name). A path of separators alone keeps its first: it names the root.
std::string_view withoutTrailingSeparators(std::string_view path, char separator);

}  // namespace kelx
