#include "container/walk.h"

#include <new>

namespace kelx {
namespace {

// No platform here takes a longer path (Windows' own limit; Linux stops at 4095), so
// a deeper tree cannot be real. Extraction meets the file system's limit first; the
// listing, which creates nothing, stops here, its recursion bounded at some 16,000
// levels of small frames.
constexpr std::size_t longestPath = 32767;

struct Walk {
    FileSystem& fs;
    ContainerReader& in;
    EntryVisitor& visitor;
    WalkSummary& summary;
};

// Visits one listing, down to its end record. `path` is the walk's one path text:
// each level appends its entries' names and leaves it as it found it. The frame stays
// small and the path bounded, so a container nested however deep ends in a result
// code and not in a stack overflow.
ResultCode walkFolder(std::string& path, Walk& walk, bool isTop)
{
    if (ResultCode r = walk.visitor.folder(path, isTop); r < 0)
        return r;
    const std::size_t base = path.size();
    for (;;) {
        RecordBytes bytes;
        if (!walk.in.readExact(bytes))
            return corrupted;
        ++walk.summary.records;
        const EntryRecord record = decodeRecord(bytes);
        const RecordKind kind = record.kind();
        if (kind == RecordKind::end)
            return ok;
        const std::string_view name = record.nameView();
        if (!isSafeEntryName(name, walk.fs.nameRules()) || base + 1 + name.size() > longestPath)
            return corrupted;

        path.resize(base);
        path += walk.fs.separator();
        path += name;
        ResultCode r = kind == RecordKind::folder ? walkFolder(path, walk, false)
                                                  : walk.visitor.file(path, record, walk.in);
        if (r < 0)
            return r;
    }
}

ResultCode walk(std::string_view argument, FileSystem& fs, EntryVisitor& visitor, WalkSummary& summary)
{
    CopyBuffer buffer;
    if (!buffer.obtain())
        return outOfMemory;
    const char separator = fs.separator();
    std::string path = folderPathFor(argument, separator);

    File container(fs, fs.openRead(archiveFileName(argument, separator).c_str()));
    if (!container.isOpen())
        return readFailed;
    ContainerReader in(container, buffer.bytes());
    HeaderBytes header;
    if (!in.readExact(header))
        return readFailed;
    summary.header = decodeHeader(header);
    if (summary.header.magic != containerMagic)
        return unknownFormat;

    Walk job{fs, in, visitor, summary};
    return walkFolder(path, job, true);
}

}  // namespace

ResultCode walkArchive(std::string_view argument, FileSystem& fs, EntryVisitor& visitor, WalkSummary& summary)
{
    try {
        return walk(argument, fs, visitor, summary);
    } catch (const std::bad_alloc&) {
        // Path texts grow with the tree; when memory for them runs out the walk
        // unwinds, closing what it opened, and ends with its own code.
        return outOfMemory;
    }
}

}  // namespace kelx
