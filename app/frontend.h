// The command front end: banner, argument check, dispatch, closing line, exit status.
#pragma once

#include <string>

#include "container/progress.h"
#include "container/result.h"
#include "platform/filesystem.h"

namespace kelx {

// The text after "error: " on the closing line for a failure code.
std::string messageFor(ResultCode code);

// Runs one command line and returns the exit status: 0 on success, -1 for a wrong
// argument count or an unknown command, else the failing command's code.
int runCommandLine(int argc, const char* const* argv, FileSystem& fs, TextSink& console);

}  // namespace kelx
