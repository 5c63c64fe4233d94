#include "platform/console.h"
#include "platform/filesystem.h"
#include "platform/text_win32.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include <algorithm>

namespace kelx {

Terminal standardErrorTerminal()
{
    DWORD mode = 0;
    if (!::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode))
        return Terminal::none;
    // Virtual-terminal processing is left as the user has it, never switched on here.
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ? Terminal::escapes : Terminal::plain;
}

std::size_t standardErrorColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info))
        return 0;
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

namespace {

// How wide the status line on screen is, and how to erase it, for the console's
// Ctrl-C handler, which runs on a thread of its own.
volatile LONG statusWidth = 0;
volatile LONG statusEscapes = 0;

BOOL WINAPI eraseOnControl(DWORD)
{
    // Ctrl-C, Ctrl-Break or the console closing: the temporaries go as on Linux.
    removePendingTemporaries();
    const LONG width = statusWidth;
    if (width > 0) {
        char line[512];
        DWORD length = 0;
        if (statusEscapes) {
            line[length++] = '\r';
            line[length++] = '\x1b';
            line[length++] = '[';
            line[length++] = 'K';
        } else {
            line[length++] = '\r';
            for (LONG i = 0; i < width && length < sizeof line - 1; ++i)
                line[length++] = ' ';
            line[length++] = '\r';
        }
        DWORD written = 0;
        ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line, length, &written, nullptr);
    }
    return FALSE;  // the default handler then ends the program
}

}  // namespace

void noteStatusLine(Terminal terminal, std::size_t width)
{
    statusEscapes = terminal == Terminal::escapes;
    statusWidth = static_cast<LONG>(terminal == Terminal::none ? 0 : width);
}

}  // namespace kelx

namespace kelx {

void clearSystemError() { ::SetLastError(0); }

unsigned usableCores()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0)
        return 1;
    unsigned cores = 0;
    for (; process; process &= process - 1)
        ++cores;
    return cores;
}

// The C runtime keeps the three standard handles apart from any file the program
// opens, open or not.
void guardStandardStreams() {}

// Ctrl-C, Ctrl-Break and closing the console erase a status line and remove the
// temporaries being written.
void cleanUpOnSignals() { ::SetConsoleCtrlHandler(eraseOnControl, TRUE); }

unsigned consoleProcesses()
{
    DWORD mode = 0;
    if (!::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode))
        return 0;
    // The count, even where the list would not fit.
    DWORD processes[2];
    return static_cast<unsigned>(::GetConsoleProcessList(processes, 2));
}

void waitForEnter()
{
    char typed[64];
    DWORD read = 0;
    ::ReadConsoleA(::GetStdHandle(STD_INPUT_HANDLE), typed, sizeof typed, &read, nullptr);
}

Arguments programArguments(int argc, char** argv)
{
    Arguments arguments;
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide || count != argc) {
        // Not to be had as typed: the C runtime's conversion is all there is.
        for (int i = 0; i < argc; ++i)
            arguments.values.emplace_back(argv[i]);
        arguments.typed.resize(arguments.values.size());
    } else {
        std::string value;
        for (int i = 0; i < count; ++i) {
            const bool exact = win32::toAnsi(wide[i], value);
            arguments.values.push_back(value);
            arguments.typed.push_back(exact ? std::string() : win32::toUtf8(wide[i]));
        }
    }
    if (wide)
        ::LocalFree(wide);
    return arguments;
}

namespace {

HANDLE handleOf(StandardStream stream)
{
    return ::GetStdHandle(stream == StandardStream::error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
}

}  // namespace

bool isCharacterConsole(StandardStream stream)
{
    DWORD mode = 0;
    return ::GetConsoleMode(handleOf(stream), &mode) != 0;
}

// The console shows its own code page (the OEM one, 437 or 850), not the ANSI one the
// names are in: given as characters, each shows as it is on disk.
void writeConsole(StandardStream stream, std::string_view text, bool utf8)
{
    const std::wstring wide = win32::toWide(text, utf8 ? win32::Encoding::utf8 : win32::Encoding::ansi);
    const HANDLE console = handleOf(stream);
    std::size_t done = 0;
    while (done < wide.size()) {
        // Older consoles take at most about 64 KiB a call.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
        DWORD written = 0;
        if (!::WriteConsoleW(console, wide.data() + done, want, &written, nullptr) || written == 0)
            return;
        done += written;
    }
}

std::string inCodePage(std::string_view utf8)
{
    std::string text;
    win32::toAnsi(win32::toWide(utf8, win32::Encoding::utf8), text);
    return text;
}

}  // namespace kelx
