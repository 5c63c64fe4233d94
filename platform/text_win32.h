// Text between the ANSI code page, in which kel-x names files on Windows, and the
// UTF-16 in which Windows holds names, command lines and the console's characters.
#pragma once

#include <string>
#include <string_view>

namespace kelx::win32 {

enum class Encoding { ansi, utf8 };

// `wide` in the ANSI code page; false where one of its characters has no exact form
// there, "?" then standing for it. Never a look-alike: Windows would otherwise map an
// omega to "O", and the name would name another file.
bool toAnsi(std::wstring_view wide, std::string& out);

std::wstring toWide(std::string_view text, Encoding encoding = Encoding::ansi);
std::string toUtf8(std::wstring_view wide);

// The form of an ANSI path that the wide calls take at any length: as it is while it
// is short, else made whole and given the "\\?\" prefix, which lifts the 260-character
// limit (and with it the system's own tidying of "." and "..", done here first).
std::wstring widePath(const char* path);

}  // namespace kelx::win32
