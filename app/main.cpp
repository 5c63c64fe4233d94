#include <cstdio>
#include <string_view>
#include <vector>

#include "app/dropped.h"
#include "app/frontend.h"
#include "app/status.h"
#include "platform/console.h"

namespace {

using kelx::StandardStream;

const bool errorIsConsole = kelx::isCharacterConsole(StandardStream::error);

void writeError(std::string_view text)
{
    if (errorIsConsole) {
        kelx::writeConsole(StandardStream::error, text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The console: standard error, written through at once so progress shows as it
// happens. On a terminal, a long copy also shows a status line there.
class StandardError final : public kelx::Output {
public:
    void write(std::string_view text) override
    {
        status_.erase();
        writeError(text);
    }
    void writeTyped(std::string_view utf8) override
    {
        status_.erase();
        if (errorIsConsole)
            kelx::writeConsole(StandardStream::error, utf8, true);
        else
            writeError(kelx::inCodePage(utf8));
    }
    void transfer(const kelx::ProgressEvent& event) override
    {
        if (terminal_ != kelx::Terminal::none)
            status_.transfer({event.done, event.total, event.containerDone, event.containerTotal},
                             kelx::StatusLine::Clock::now());
    }

private:
    kelx::Terminal terminal_ = kelx::standardErrorTerminal();
    kelx::StatusLine status_{terminal_, writeError};
};

// A listing: standard output, buffered, since it is read by programs as often as by
// people; on a console, shown as the console shows names.
class StandardOutput final : public kelx::Output {
public:
    void write(std::string_view text) override
    {
        if (console_)
            kelx::writeConsole(StandardStream::output, text);
        else
            std::fwrite(text.data(), 1, text.size(), stdout);
    }
    bool flush() override { return std::fflush(stdout) == 0 && !std::ferror(stdout); }

private:
    bool console_ = kelx::isCharacterConsole(StandardStream::output);
};

}  // namespace

int main(int argc, char** argv)
{
    // Before anything is opened: a closed stream's number must not go to a container.
    kelx::guardStandardStreams();
    kelx::cleanUpOnSignals();
    // Fully buffered whatever standard output is: a C runtime may otherwise write a
    // listing line by line to a device or a pipe.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    StandardError console;
    StandardOutput listing;
    // On Windows, the arguments as typed, or a note that one cannot be taken so.
    kelx::Arguments arguments = kelx::programArguments(argc, argv);
    kelx::FileSystem& fs = kelx::nativeFileSystem();
    const unsigned sharing = kelx::consoleProcesses();
    // A folder or a container dropped on the program is packed or unpacked.
    if (arguments.values.size() == 2) {
        kelx::DroppedRun dropped = kelx::droppedRun(sharing, arguments.values[1], arguments.typed[1].empty(), fs);
        if (!dropped.command.empty()) {
            arguments.values = {arguments.values[0], std::string(dropped.command), std::move(dropped.argument)};
            arguments.typed = {arguments.typed[0], {}, arguments.typed[1]};
        }
    }
    std::vector<const char*> values;
    for (const std::string& value : arguments.values)
        values.push_back(value.c_str());
    const kelx::Platform platform{fs, {}, 0, arguments.typed};
    const int status =
        kelx::runCommandLine(static_cast<int>(values.size()), values.data(), {console, listing}, platform);
    // A console window that opened for this run alone would close before its text
    // could be read; opened by a double-click, it says what else the program takes.
    if (sharing == 1) {
        (void)listing.flush();
        if (values.size() == 1)
            console.write(kelx::dropHint);
        console.write("Press Enter to close.\n");
        kelx::waitForEnter();
    }
    return status;
}
