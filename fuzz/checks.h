// The properties the fuzz targets check, kept apart from libFuzzer so that the test
// suite replays the seed corpus and every input that ever found a fault.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kelx::fuzz {

// Each returns an empty text when the input behaved, else what went wrong.

// Arbitrary bytes as a container, extracted and listed in memory.
std::string checkUnpack(std::span<const std::uint8_t> input);

// Arbitrary bytes as a command argument and a record name, through the naming rules,
// the name checks and the record layout.
std::string checkNames(std::span<const std::uint8_t> input);

// A tree made from the bytes, packed and unpacked in memory, must come back identical.
std::string checkRoundTrip(std::span<const std::uint8_t> input);

}  // namespace kelx::fuzz
