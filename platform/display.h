// How a name is shown: on a terminal, in the progress lines and the reasons, and in a
// listing, which reads back to its bytes. One rule for the program, the library and
// the page.
#pragma once

#include <string>
#include <string_view>

#include "platform/filesystem.h"

namespace kelx {

// Appends a path as a terminal may safely show it: control bytes (below 0x20, and
// 0x7F) become "?". Under the Windows rules, where the console shows the ANSI code
// page, a double-byte character is shown whole, a lead byte that starts none (at the
// end, or before a byte that is no trail) becomes "?", and every other byte is a
// character. Under the POSIX rules, where terminals read UTF-8, so do the C1
// controls U+0080 to U+009F, the direction marks and overrides (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069) and the line and paragraph separators
// (U+2028, U+2029), one "?" each, and every byte that is not part of a valid UTF-8
// sequence. The path on disk is never changed.
void appendDisplayable(std::string& out, std::string_view path, NameRules rules);

// Appends a name so that it reads back to its bytes: as appendDisplayable shows it,
// but with each byte it would show as "?", and each backslash, written as a backslash
// and three octal digits ("caf\351", "a\012b", "a\134b"). A trail byte of a
// double-byte character is part of that character, never a backslash; a lead byte
// standing alone is escaped, so that no escape's backslash becomes its trail.
void appendListable(std::string& out, std::string_view path, NameRules rules);

}  // namespace kelx
