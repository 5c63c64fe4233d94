// What standard error is, so that a status line is shown only to a person; the
// platform's own words for the last failure of a system call; and the cores the
// program may run on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelx {

enum class Terminal {
    none,     // a file, a pipe, a device: text only, byte for byte
    escapes,  // a terminal that takes "\r" and erase-to-end-of-line
    plain,    // a console that takes "\r" only (the Windows console without VT processing)
};

Terminal standardErrorTerminal();

// The width of the terminal standard error is, in columns, asked anew each time so
// that a resize is followed; 0 where it cannot tell.
std::size_t standardErrorColumns();

// Tells the signal cleanup (see cleanUpOnSignals) how wide a status line stands on
// the terminal now, 0 for none, so that a signal that ends the program erases it.
void noteStatusLine(Terminal terminal, std::size_t width);

// Opens the null device on each of the three standard streams that is closed, before
// the program opens anything else: a file opened later would otherwise take its
// number, and the progress lines meant for standard error would go into it.
void guardStandardStreams();

// Makes SIGINT, SIGTERM and SIGHUP erase a status line and remove the named
// temporaries being written (see removePendingTemporaries) before the program ends
// with the signal, as it would have.
void cleanUpOnSignals();

// Forgets the last system failure, so that FileSystem::lastError() tells only of
// later ones.
void clearSystemError();

// How many processes share the program's console, where it reads its input from it:
// 1 for a window that opened for the program alone (a double-click, a file dropped on
// it, a shortcut), which closes as soon as it ends; more where a command prompt, a
// batch file or a script shares it. 0 where input comes from a pipe or a file, where
// there is no console, and always on POSIX.
unsigned consoleProcesses();

// Waits for the user to press Enter on the console.
void waitForEnter();

// The program's arguments as kel-x names files by them. On Windows they are taken
// from the command line Windows holds, in UTF-16, and converted to the ANSI code page
// without a look-alike for a missing character: an argument the code page cannot hold
// exactly is kept in `typed`, as typed (UTF-8), and its ANSI form must name nothing.
struct Arguments {
    std::vector<std::string> values;
    std::vector<std::string> typed;  // one per argument; empty for one held exactly
};
Arguments programArguments(int argc, char** argv);

enum class StandardStream { output, error };

// Whether the stream is a console that shows characters rather than bytes (the
// Windows console, whose code page is the OEM one): text for it goes through
// writeConsole. Never so on POSIX, nor for a file or a pipe.
bool isCharacterConsole(StandardStream stream);

// Writes text on such a console, each character as it is: from the ANSI code page, in
// which the program's text names files, or from UTF-8 where `utf8`.
void writeConsole(StandardStream stream, std::string_view text, bool utf8 = false);

// UTF-8 text in the ANSI code page, "?" for a character it lacks: how a name typed
// outside it goes into a file or a pipe. Unchanged on POSIX.
std::string inCodePage(std::string_view utf8);

// The processors this process may run on: a CPU set (taskset, a container's cpuset)
// can leave it fewer than the machine has. At least 1.
unsigned usableCores();

}  // namespace kelx
