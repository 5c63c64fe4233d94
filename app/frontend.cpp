#include "app/frontend.h"

#include <string_view>

#include "container/format.h"
#include "container/list.h"
#include "container/pack.h"
#include "container/unpack.h"
#include "kelx/kelx.h"

namespace kelx {
namespace {

constexpr std::string_view banner = "kel-x, kel file extractor - by the kel-x developers\n";
constexpr std::string_view usage =
    "syntax: kel-x [command] [file]\n"
    "  x: extract files from kel file\n"
    "  a: archive files into kel file\n"
    "  l: list files in kel file\n"
    "\n";

struct Command {
    std::string_view letter;
    ResultCode (*run)(std::string_view argument, FileSystem& fs, Streams streams);
};

// Matched in order, each letter without regard to ASCII case.
constexpr Command commands[] = {
    {"x", [](std::string_view argument, FileSystem& fs, Streams streams) {
         return extractArchive(argument, fs, streams.console);
     }},
    {"a", [](std::string_view argument, FileSystem& fs, Streams streams) {
         return createArchive(argument, fs, streams.console);
     }},
    {"l", [](std::string_view argument, FileSystem& fs, Streams streams) {
         return listArchive(argument, fs, streams.console, streams.listing);
     }},
};

}  // namespace

int runCommandLine(int argc, const char* const* argv, FileSystem& fs, Streams streams)
{
    TextSink& console = streams.console;
    console.write(banner);
    if (argc != 3) {
        console.write(usage);
        return -1;
    }
    const std::string_view name = argv[1];
    for (const Command& command : commands) {
        if (!equalsIgnoringCase(name, command.letter))
            continue;
        // Every file the command opened is closed by the time it returns, so the
        // closing line is the last word on all of them.
        ResultCode result = command.run(argv[2], fs, streams);
        if (result >= 0) {
            console.write("\ndone\n");
            return 0;
        }
        console.write("error: " + messageFor(result) + "\n");
        return result;
    }
    console.write("error: unknown command (");
    console.write(name);
    console.write(")\n");
    return -1;
}

}  // namespace kelx
