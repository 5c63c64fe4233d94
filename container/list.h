// The "l" command: lists a container and checks it is whole, touching nothing on disk.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "container/progress.h"
#include "container/walk.h"
#include "kelx/result.h"
#include "platform/filesystem.h"

namespace kelx {

// One entry as a listing tells it: its path below the top folder ("/" between
// components on every platform), and where a file's contents begin.
struct ListingEntry {
    std::string_view path;
    bool folder = false;
    std::uint32_t size = 0;
    std::uint64_t dataOffset = 0;
    std::string_view name;  // the last component of `path`
    std::size_t depth = 0;  // how many folders below the top it stands: 0 in the top's listing
};

class ListingSink {
public:
    virtual void entry(const ListingEntry& entry) = 0;

protected:
    ~ListingSink() = default;
};

// Walks `source` (top folder `top`), telling `sink` of every entry, and sets `agrees`
// to whether the header's entry count and icon offsets agree with the records.
// Returns what the walk returns.
ResultCode readListing(const ContainerSource& source, std::string_view top, FileSystem& fs, ListingSink& sink,
                       WalkSummary& summary, bool& agrees, std::span<std::uint8_t> buffer = {});

// After a listing that does not agree with its header: what the header says that the
// records do not bear out, in plain words.
std::string headerDisagreement(const WalkSummary& summary);

}  // namespace kelx
