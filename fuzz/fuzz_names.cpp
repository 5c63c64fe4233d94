#include <cstdio>
#include <cstdlib>

#include "fuzz/checks.h"
#include "platform/codepage.h"

// The Windows rules read names in one code page a process: KELX_FUZZ_CODE_PAGE (1252
// where unset) chooses the stand-in, so that scripts/fuzz gives part of a run to a
// double-byte one, where a trail byte may be a backslash or a letter.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* page = std::getenv("KELX_FUZZ_CODE_PAGE");
    if (page && !kelx::useStandInCodePage(static_cast<unsigned>(std::strtoul(page, nullptr, 10)))) {
        std::fprintf(stderr, "fuzz_names: no stand-in for code page %s\n", page);
        std::exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string problem = kelx::fuzz::checkNames({data, size});
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_names: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
