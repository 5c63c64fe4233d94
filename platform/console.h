// What standard error is, so that a status line is shown only to a person; the
// platform's own words for the last failure of a system call; and the cores the
// program may run on.
#pragma once

#include <cstddef>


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

// Whether the program is the only process on its console, and reads its input from
// it: a window that opened for it alone (a double-click, a file dropped on it), which
// closes as soon as it ends. Never so on POSIX, nor where a shell or a script shares
// the console, input comes from a pipe, or there is no console.
bool ownsConsoleAlone();

// Waits for the user to press Enter on the console.
void waitForEnter();

// The processors this process may run on: a CPU set (taskset, a container's cpuset)
// can leave it fewer than the machine has. At least 1.
unsigned usableCores();

}  // namespace kelx
