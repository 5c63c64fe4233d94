// The command front end: banner, argument check, dispatch, closing line, exit status.
// It runs the library's whole-container calls, over the file system it is given:
// the program gives the native one, and the tests and fuzzers the stand-ins, so
// that they drive the code the program ships.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kelx/kelx.h"
#include "platform/filesystem.h"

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
    // True where the progress and listing lines would be thrown away (a fuzzer's run),
    // so that none need be made; the closing lines are written all the same.
    virtual bool discards() const { return false; }
    // Writes an argument as it was typed, in UTF-8, where the program could not take
    // it in the encoding its text is in (see Platform::typed).
    virtual void writeTyped(std::string_view utf8) { write(utf8); }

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

// What a run works on: the native file system for the program. Tests and fuzzers
// give a stand-in, a transfer buffer to lend (see CopyBuffer), and a thread count in
// place of KELX_THREADS.
struct Platform {
    FileSystem& fs;
    std::span<std::uint8_t> buffer = {};
    unsigned threads = 0;  // 0: as KELX_THREADS asks, else the library's choice
    // One per argument where given: how it was typed, where the program could not take
    // it exactly (see programArguments); such an argument names no file.
    std::span<const std::string> typed = {};
};

// Runs one command line and returns the exit status: 0 on success, -1 for a wrong
// argument count or an unknown command, else the failing command's code.
int runCommandLine(int argc, const char* const* argv, Streams streams, const Platform& platform);

}  // namespace kelx
