#include "platform/console.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/filesystem.h"

namespace kelx {

Terminal standardErrorTerminal() { return ::isatty(STDERR_FILENO) ? Terminal::escapes : Terminal::none; }

std::size_t standardErrorColumns()
{
    winsize size = {};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

namespace {

// How wide the status line on screen is; read by the signal handler.
std::atomic<std::size_t> statusWidth{0};
static_assert(std::atomic<std::size_t>::is_always_lock_free);

}  // namespace

void noteStatusLine(Terminal terminal, std::size_t width)
{
    statusWidth.store(terminal == Terminal::escapes ? width : 0);
}

void clearSystemError() { errno = 0; }

unsigned usableCores()
{
#if defined(__EMSCRIPTEN__)
    return 1;  // the web page's worker is one thread
#else
    // The machine's count, where the set is too large for a cpu_set_t to hold.
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return static_cast<unsigned>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
}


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
    // The screen is left as a pipe would have received it.
    if (statusWidth.load() != 0) {
        static constexpr char erase[] = "\r\x1b[K";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, erase, sizeof erase - 1);
    }
    removePendingTemporaries();
    // Only now does the signal take its default action: raised again, it waits until
    // this handler returns, then ends the program with its usual status. A second
    // signal meanwhile, on another thread, runs the whole cleanup itself before it
    // ends the program, rather than ending it in the middle of this one.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

}  // namespace

void cleanUpOnSignals()
{
    struct sigaction action = {};
    action.sa_handler = endOnSignal;
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, signal);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous;
        // A signal the caller of the program chose to ignore stays ignored.
        if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            ::sigaction(signal, &action, nullptr);
    }
}

unsigned consoleProcesses() { return 0; }

void waitForEnter() {}

}  // namespace kelx

namespace kelx {

// The arguments arrive as the bytes that were typed, which are the names' own.
Arguments programArguments(int argc, char** argv)
{
    Arguments arguments;
    for (int i = 0; i < argc; ++i)
        arguments.values.emplace_back(argv[i]);
    arguments.typed.resize(arguments.values.size());
    return arguments;
}

bool isCharacterConsole(StandardStream) { return false; }

void writeConsole(StandardStream stream, std::string_view text, bool)
{
    std::fwrite(text.data(), 1, text.size(), stream == StandardStream::error ? stderr : stdout);
}

std::string inCodePage(std::string_view utf8) { return std::string(utf8); }

}  // namespace kelx
