// The command front end: banner, argument check, dispatch, closing line, exit status.
// It sits on libkelx's public API alone, as a program of a user's own would.
#pragma once

#include <string_view>

#include "kelx/kelx.h"

namespace kelx {

// Where the program's text goes.
class Output {
public:
    virtual void write(std::string_view text) = 0;
    // A file's contents are moving: the console may show how far, and erases that
    // before the next text it is given.
    virtual void transfer(const ProgressEvent&) {}
    // Hands on what is buffered; false when some of it could not be written.
    virtual bool flush() { return true; }

protected:
    ~Output() = default;
};

// The program's two output streams: progress and closing lines on the console
// (standard error), a container's listing, the usage asked for and the version on
// standard output.
struct Streams {
    Output& console;
    Output& listing;
};

// Runs one command line and returns the exit status: 0 on success, -1 for a wrong
// argument count or an unknown command, else the failing command's code.
int runCommandLine(int argc, const char* const* argv, Streams streams);

}  // namespace kelx
