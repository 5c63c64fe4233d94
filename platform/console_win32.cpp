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
