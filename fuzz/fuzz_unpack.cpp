/*
 * Feeds each libFuzzer input to checkUnpack and turns reported problems into crashes.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string problem = kelx::fuzz::checkUnpack({data, size});
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_unpack: %s\n", problem.c_str());
        // libFuzzer saves the input only on a crash.
        std::abort();
    }
    return 0;
}
