// The reading walk both "x" and "l" share: it opens the container an argument names,
// checks its header and visits the listings depth first, record by record, in the
// order the records stand. What each entry means on disk is up to the visitor.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "container/format.h"
#include "container/io.h"
#include "container/progress.h"
#include "kelx/result.h"
#include "platform/filesystem.h"

namespace kelx {

// Notes on `summary.progress`, where there is one, that `code` struck the container for
// `reason`; returns `code`.
struct WalkSummary;
ResultCode containerFailed(const WalkSummary& summary, ResultCode code, std::string_view reason);

// The reason a failure of the record at offset `at` gives: "record at offset 24: " and
// why.
std::string recordFailure(std::uint64_t at, std::string_view why);

// Why the entry `name`, whose record stands at `at`, cannot be made under `rules`
// though the container may hold it (a backslash, and under the Windows rules a device
// name, "a:b", a trailing dot or space: see nameProblem), worded as the walk words its
// own refusals; empty where it can. The walk judges only what makes a record unusable
// anywhere, so listing and verifying take such a container as whole; extraction asks
// this where it is about to make the entry, and fails as with a record of the walk's
// own.
std::string unmakableEntry(std::string_view name, std::uint64_t at, NameRules rules);

class EntryVisitor {
public:
    virtual ~EntryVisitor() = default;

    // A folder's listing starts. `path` is the folder's path; the top folder's comes
    // from the naming rules, every other one is its parent's, the separator and its
    // name, which has already been judged one a record may hold (whether this platform
    // can make it is unmakableEntry's to say) and unlike its siblings' names.
    virtual ResultCode folder(const std::string& path, bool isTop) = 0;

    // A file entry. The visitor consumes exactly `record.size` content bytes from `in`.
    virtual ResultCode file(const std::string& path, const EntryRecord& record, ContainerReader& in) = 0;

    // The listing of the folder entered last, below the top, has ended.
    virtual ResultCode folderEnd() { return ok; }

    // The walk has read the top end record, or is about to fail on its own (a record
    // it cannot use): the visitor finishes what it has under way while the container
    // is still open, and returns the failure of an entry before this record, if one
    // failed.
    virtual ResultCode settle() { return ok; }

    // The walk unwinds (memory ran out, or a library caller's callback threw):
    // whatever the visitor has under way stops before the container is let go.
    virtual void abandon() noexcept {}
};

struct WalkSummary {
    ArchiveHeader header;
    std::uint64_t records = 0;  // every record read, end records included
    Progress* progress = nullptr;  // where given, told the container's size once open, and why it failed
    std::string containerName;     // what a failure of the container names: its path, or what the caller calls it
    FileIdentity container;  // the container being read, once open; unknown in memory
    std::uint64_t recordAt = 0;   // where the record of the entry being visited begins
    std::uint64_t listingAt = 0;  // where the listing of the folder being entered begins
    std::size_t nameAt = 0;       // where the name of the entry being visited begins in its path
    bool iconSysAgrees = true;    // after a listing: the header's icon.sys offset is 0 or a file's start
    bool iconAgrees = true;       // the same for the icon offset
};

// A container to read: the file at `path`; or, where `path` is null, the open file
// `file` (a regular one is read at offsets), left open; or the caller's calls
// `input`; or else `bytes`.
struct ContainerSource {
    const char* path = nullptr;
    std::span<const std::uint8_t> bytes;
    Handle file = noHandle;
    std::string_view name;  // what a failure of the container names, where not `path`
    // Where given, told every byte the walk takes from a pipe, or from calls read front
    // to back, up to the top end record.
    StreamKeeper* keeper = nullptr;
    ContainerInput* input = nullptr;
};

// Walks the container `source`, whose top folder is `top`, through `buffer` where the
// caller lends one (see CopyBuffer). readFailed when it cannot be opened or is shorter
// than a header, unknownFormat for a wrong magic, corrupted for a missing record, a
// name no record may hold (recordNameProblem), or a name that one before it in the
// same listing already holds;
// otherwise the first failure a visitor returns. Bytes after the top end record are
// never read. Each failure of the container itself is noted on `summary.progress`,
// where there is one, against `summary.containerName` (the path, where it is empty).
ResultCode walkContainer(const ContainerSource& source, std::string_view top, FileSystem& fs, EntryVisitor& visitor,
                         WalkSummary& summary, std::span<std::uint8_t> buffer = {});


}  // namespace kelx
