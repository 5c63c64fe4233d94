// Replays the fuzzers' seed corpus and every input that ever found a fault, so a fault
// once fixed stays fixed in the normal suite.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/checks.h"
#include "platform/codepage.h"
#include "tests/support.h"

namespace kelx {
namespace {

namespace fs = std::filesystem;

struct Target {
    const char* name;
    std::string (*check)(std::span<const std::uint8_t>);
    unsigned codePage = 1252;  // the Windows rules' stand-in, as scripts/fuzz gives the target
};

// Shown by name where a test's parameter is printed.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name << " " << target.codePage; }

// The names fuzzer runs part of its time under code page 932, so its inputs are
// replayed under both.
class FuzzInputs : public ::testing::TestWithParam<Target> {
protected:
    void SetUp() override { ASSERT_TRUE(useStandInCodePage(GetParam().codePage)); }
    void TearDown() override { useStandInCodePage(1252); }
};

TEST_P(FuzzInputs, EverySeedAndRegressionBehaves)
{
    int replayed = 0;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path folder = fs::path(KELX_FUZZ_INPUTS) / kind / GetParam().name;
        if (!fs::is_directory(folder))
            continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const test::Bytes input = test::readFile(entry.path());
            EXPECT_EQ(GetParam().check(input), "") << entry.path();
            ++replayed;
        }
    }
    EXPECT_GT(replayed, 0) << "no seeds for " << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, FuzzInputs,
                         ::testing::Values(Target{"unpack", fuzz::checkUnpack}, Target{"names", fuzz::checkNames},
                                           Target{"names", fuzz::checkNames, 932},
                                           Target{"roundtrip", fuzz::checkRoundTrip}),
                         [](const auto& param) {
                             std::string name = param.param.name;
                             if (param.param.codePage != 1252)
                                 name.append("_").append(std::to_string(param.param.codePage));
                             return name;
                         });

}  // namespace
}  // namespace kelx
