/*
 * Converts strings between UTF-16 and a byte encoding through the Windows converters, each called
 * twice: once without output to learn the length, then again to fill a string of that size. Empty
 * input is answered before the first call, since those converters treat a length of zero as an
 * error. The path conversion starts from toWide and falls back to its plain result when Windows
 * cannot make the path whole.
 */
#include "platform/text_win32.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace kelx::win32 {
namespace {

UINT codePageOf(Encoding encoding) { return encoding == Encoding::utf8 ? CP_UTF8 : CP_ACP; }

int wideLength(std::wstring_view wide) { return static_cast<int>(wide.size()); }

}  // namespace

bool toAnsi(std::wstring_view wide, std::string& out)
{
    out.clear();
    if (wide.empty())
        return true;
    BOOL lossy = FALSE;
    DWORD flags = WC_NO_BEST_FIT_CHARS;
    BOOL* lossyAt = &lossy;
    int n = ::WideCharToMultiByte(CP_ACP, flags, wide.data(), wideLength(wide), nullptr, 0, nullptr, lossyAt);
    // These two errors mean that the code page refuses the flag or the pointer to `lossy`, not
    // that the text is bad, so both are dropped and the length is asked for again.
    if (n == 0 && (::GetLastError() == ERROR_INVALID_FLAGS || ::GetLastError() == ERROR_INVALID_PARAMETER)) {
        // Code pages that take no flags (UTF-8 among them) map every character exactly.
        flags = 0;
        lossyAt = nullptr;
        n = ::WideCharToMultiByte(CP_ACP, flags, wide.data(), wideLength(wide), nullptr, 0, nullptr, nullptr);
    }
    if (n <= 0) {
        out.push_back('?');
        return false;
    }
    out.resize(static_cast<std::size_t>(n));
    ::WideCharToMultiByte(CP_ACP, flags, wide.data(), wideLength(wide), out.data(), n, nullptr, lossyAt);
    return !lossy;
}

std::wstring toWide(std::string_view text, Encoding encoding)
{
    if (text.empty())
        return {};
    const UINT page = codePageOf(encoding);
    const int size = static_cast<int>(text.size());
    const int n = ::MultiByteToWideChar(page, 0, text.data(), size, nullptr, 0);
    std::wstring wide(n > 0 ? static_cast<std::size_t>(n) : 0, L'\0');
    if (n > 0)
        ::MultiByteToWideChar(page, 0, text.data(), size, wide.data(), n);
    return wide;
}

std::string toUtf8(std::wstring_view wide)
{
    if (wide.empty())
        return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength(wide), nullptr, 0, nullptr, nullptr);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength(wide), text.data(), n, nullptr, nullptr);
    return text;
}

std::wstring widePath(const char* path)
{
    std::wstring wide = toWide(path);
    // Room for the 8.3 name a folder may take in its parent: the short-path calls'
    // own limit is 248 for a folder.
    if (wide.size() < 240 || wide.starts_with(L"\\\\?\\"))
        return wide;
    // Given no buffer, the call answers with the length including the terminating null; on success
    // the second call leaves the null out, so `written` is below `n`. A larger answer means the
    // path has outgrown the buffer meanwhile.
    const DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return wide;
    std::wstring full(n, L'\0');
    const DWORD written = ::GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    if (written == 0 || written >= n)
        return wide;
    full.resize(written);
    // "\\server\share\..." takes the UNC form of the prefix.
    if (full.starts_with(L"\\\\"))
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

}  // namespace kelx::win32
