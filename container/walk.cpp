#include "container/walk.h"

#include <new>
#include <vector>

#include "container/names.h"

namespace kelx {
namespace {

// A folder holds the container's name: it cannot be read as one.
ResultCode notContainer(const WalkSummary& summary)
{
    if (summary.progress)
        summary.progress->failNotContainer(readFailed, summary.containerName);
    return readFailed;
}

// No platform here takes a longer path (Windows' own limit; Linux stops at 4095), so
// a deeper tree cannot be real. Extraction meets the file system's limit first; the
// listing, which creates nothing, stops here.
constexpr std::size_t longestPath = 32767;

struct Walk {
    FileSystem& fs;
    ContainerReader& in;
    EntryVisitor& visitor;
    WalkSummary& summary;
};

// Visits the top folder's listing and, depth first, every listing inside it, down to
// the top end record. It loops rather than recurses: the only state of a level is
// where its path ends. That is kept for each open folder rather than found again at
// the last separator, since under the Windows rules a name's trail byte may be 5C.
// However deep a container nests, the walk uses no more stack, and `path`, the walk's
// one path text, stays within longestPath.
ResultCode walkListings(std::string& path, Walk& walk)
{
    const char separator = walk.fs.separator();
    if (ResultCode r = walk.visitor.folder(path, true); r < 0)
        return r;
    ListingNames names(walk.fs.nameRules());
    // Where the path of each folder around the deepest one ends: one for each folder
    // open below the top.
    std::vector<std::size_t> outer;
    std::size_t base = path.size();
    for (;;) {
        RecordBytes bytes;
        const std::uint64_t at = walk.in.position();
        if (!walk.in.readExact(bytes)) {
            if (ResultCode r = walk.visitor.settle(); r < 0)
                return r;
            if (walk.in.readError()) {
                if (!walk.summary.progress)
                    return readFailed;
                if (const ContainerInput* input = walk.in.input())
                    return walk.summary.progress->fail(readFailed, walk.summary.containerName, input->failure());
                return walk.summary.progress->failSystem(readFailed, walk.summary.containerName, walk.fs);
            }
            return containerFailed(walk.summary, corrupted,
                                   "cut short at offset " + std::to_string(at) + ", where a record should begin");
        }
        ++walk.summary.records;
        const EntryRecord record = decodeRecord(bytes);
        const RecordKind kind = record.kind();
        if (kind == RecordKind::end) {
            names.close(outer.size());
            // The visitor finishes what it has under way while the container is open.
            if (outer.empty())
                return walk.visitor.settle();
            if (ResultCode r = walk.visitor.folderEnd(); r < 0)
                return r;
            base = outer.back();
            outer.pop_back();
            path.resize(base);
            continue;
        }
        const std::string_view name = record.nameView();
        // Judged before anything is made for it; an entry in the works before it is
        // settled first, as it comes first. A name only this platform cannot make is
        // the extractor's to judge (unmakableEntry): the container is whole.
        const auto refuse = [&](const std::string& why) {
            if (ResultCode r = walk.visitor.settle(); r < 0)
                return r;
            return containerFailed(walk.summary, corrupted, recordFailure(at, why));
        };
        if (std::string problem = recordNameProblem(name); !problem.empty())
            return refuse(problem);
        if (base + 1 + name.size() > longestPath)
            return refuse("its path would be longer than " + std::to_string(longestPath) + " bytes");
        if (!names.add(outer.size(), name)) {
            std::string why(1, '"');
            why.append(name).append("\" repeats an earlier name in this folder");
            return refuse(why);
        }

        path.resize(base);
        path += separator;
        walk.summary.nameAt = path.size();
        path += name;
        walk.summary.recordAt = at;
        if (kind == RecordKind::folder) {
            walk.summary.listingAt = walk.in.position();
            if (ResultCode r = walk.visitor.folder(path, false); r < 0)
                return r;
            outer.push_back(base);
            base = path.size();
        } else {
            if (ResultCode r = walk.visitor.file(path, record, walk.in); r < 0)
                return r;
            path.resize(base);
        }
    }
}

ResultCode walkReader(ContainerReader& in, std::string top, FileSystem& fs, EntryVisitor& visitor,
                      WalkSummary& summary)
{
    HeaderBytes header;
    if (!in.readExact(header)) {
        const ContainerInput* input = in.input();
        return containerFailed(summary, readFailed,
                               input && in.readError() ? input->failure() : "shorter than the 24-byte header");
    }
    summary.header = decodeHeader(header);
    if (summary.header.magic != containerMagic)
        return containerFailed(summary, unknownFormat, "does not begin with the kel magic \"kElvo\"");
    Walk job{fs, in, visitor, summary};
    return walkListings(top, job);
}

// walkReader, which stops whatever the visitor began before `in` goes, should the walk
// unwind (memory that ran out, a caller's callback that threw): a worker must not read
// on from a container let go.
ResultCode walkHeld(ContainerReader& in, std::string top, FileSystem& fs, EntryVisitor& visitor, WalkSummary& summary)
{
    try {
        return walkReader(in, std::move(top), fs, visitor, summary);
    } catch (...) {
        visitor.abandon();
        throw;
    }
}

ResultCode walk(const ContainerSource& source, std::string top, FileSystem& fs, EntryVisitor& visitor,
                WalkSummary& summary, std::span<std::uint8_t> lent)
{
    if (!source.path && source.file == noHandle && !source.input) {
        if (summary.progress)
            summary.progress->setContainerSize(source.bytes.size());
        ContainerReader in(source.bytes);
        return walkHeld(in, std::move(top), fs, visitor, summary);
    }
    CopyBuffer buffer;
    if (!buffer.obtain(lent))
        return outOfMemory;
    if (source.input) {
        ContainerReader in(*source.input, buffer.bytes());
        if (summary.progress && source.input->atOffsets())
            summary.progress->setContainerSize(source.input->length());
        in.keepIn(source.keeper);
        const ResultCode walked = walkHeld(in, std::move(top), fs, visitor, summary);
        if (walked >= 0)
            in.keepConsumed();
        return walked;
    }
    // An ordinary open: a container may come through a FIFO whose writer is not
    // there yet.
    File opened;
    if (source.path) {
        opened = File(fs, fs.openRead(source.path, OpenMode::wait));
        if (!opened.isOpen()) {
            const std::string why = fs.lastError();
            const int code = fs.lastErrorCode();
            // Where the file calls cannot open a folder at all (Windows), the folder
            // shows only as a failure to open: it is still a folder, not a container.
            if (isFolderAt(fs, source.path))
                return notContainer(summary);
            if (summary.progress)
                summary.progress->fail(readFailed, summary.containerName, why, code);
            return readFailed;
        }
    }
    const Handle container = source.path ? opened.handle() : source.file;
    std::optional<std::uint64_t> size;
    if (FileInfo info; fs.describe(container, info)) {
        if (info.kind == EntryKind::folder)
            return notContainer(summary);
        summary.container = info.id;
        if (info.kind == EntryKind::file)
            size = info.size;
        if (summary.progress && size)
            summary.progress->setContainerSize(*size);
    }
    ContainerReader in(fs, container, buffer.bytes(), size);
    in.keepIn(source.keeper);
    if (!size)
        in.tellWaitsTo(summary.progress);
    const ResultCode walked = walkHeld(in, std::move(top), fs, visitor, summary);
    if (walked >= 0)
        in.keepConsumed();
    return walked;
}

}  // namespace

std::string recordFailure(std::uint64_t at, std::string_view why)
{
    std::string reason = "record at offset " + std::to_string(at) + ": ";
    reason.append(why);
    return reason;
}

std::string unmakableEntry(std::string_view name, std::uint64_t at, NameRules rules)
{
    const std::string problem = nameProblem(name, rules);
    return problem.empty() ? problem : recordFailure(at, problem);
}

ResultCode containerFailed(const WalkSummary& summary, ResultCode code, std::string_view reason)
{
    if (summary.progress)
        summary.progress->fail(code, summary.containerName, reason);
    return code;
}

ResultCode walkContainer(const ContainerSource& source, std::string_view top, FileSystem& fs, EntryVisitor& visitor,
                         WalkSummary& summary, std::span<std::uint8_t> buffer)
{
    if (summary.containerName.empty())
        summary.containerName = source.path ? std::string_view(source.path) : source.name;
    try {
        return walk(source, std::string(top), fs, visitor, summary, buffer);
    } catch (const std::bad_alloc&) {
        // Path texts and names grow with the tree; when memory for them runs out the
        // walk unwinds, closing what it opened, and ends with its own code.
        return outOfMemory;
    }
}

}  // namespace kelx
