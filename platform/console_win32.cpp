#include "platform/console.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace kelx {

Terminal standardErrorTerminal()
{
    DWORD mode = 0;
    if (!::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode))
        return Terminal::none;
    // Virtual-terminal processing is left as the user has it, never switched on here.
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ? Terminal::escapes : Terminal::plain;
}

}  // namespace kelx

namespace kelx {

void clearSystemError() { ::SetLastError(0); }

std::string systemError()
{
    const DWORD error = ::GetLastError();
    if (!error)
        return {};
    char text[512];
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                               sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' '))
        --n;
    return std::string(text, n);
}

int systemErrorCode() { return static_cast<int>(::GetLastError()); }

// The C runtime keeps the three standard handles apart from any file the program
// opens, open or not.
void guardStandardStreams() {}

// See removePendingTemporaries: nothing to remove here.
void cleanUpOnSignals() {}

}  // namespace kelx
