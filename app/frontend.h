// The command front end: banner, argument check, dispatch, closing line, exit status.
#pragma once

#include <string>

#include "container/progress.h"
#include "kelx/kelx.h"
#include "platform/filesystem.h"

namespace kelx {

// The program's two output streams: progress and closing lines on the console
// (standard error), a container's listing on standard output.
struct Streams {
    TextSink& console;
    TextSink& listing;
};

// Runs one command line and returns the exit status: 0 on success, -1 for a wrong
// argument count or an unknown command, else the failing command's code.
int runCommandLine(int argc, const char* const* argv, FileSystem& fs, Streams streams);

}  // namespace kelx
