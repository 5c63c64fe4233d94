#include "platform/console.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "platform/filesystem.h"

namespace kelx {

Terminal standardErrorTerminal() { return ::isatty(STDERR_FILENO) ? Terminal::escapes : Terminal::none; }

void clearSystemError() { errno = 0; }

std::string systemError() { return errno ? std::strerror(errno) : std::string(); }

int systemErrorCode() { return errno; }

void guardStandardStreams()
{
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (::fcntl(stream, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number is the closed stream's own.
        const int null = ::open("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != stream)
            ::close(null);
    }
}

namespace {

void endOnSignal(int signal)
{
    removePendingTemporaries();
    // The handler was reset as it was entered: the signal, unblocked on return, now
    // ends the program with its usual status.
    ::raise(signal);
}

}  // namespace

void cleanUpOnSignals()
{
    struct sigaction action = {};
    action.sa_handler = endOnSignal;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous;
        // A signal the caller of the program chose to ignore stays ignored.
        if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace kelx
