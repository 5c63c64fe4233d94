#include "container/unpack.h"

#include <new>
#include <string>

#include "container/format.h"
#include "container/io.h"

namespace kelx {
namespace {

struct Extraction {
    FileSystem& fs;
    ContainerReader& in;
    Progress& progress;
};

ResultCode unpackFile(const std::string& path, std::uint32_t size, Extraction& job)
{
    job.progress.file(path);
    File out(job.fs, job.fs.createFile(path.c_str(), LinkPolicy::replace));
    if (!out.isOpen())
        return writeFailed;
    if (ResultCode copied = job.in.copyTo(out, size); copied < 0)
        return copied;
    // A full disk often shows only here, when the last buffered bytes are stored.
    return out.close() ? ok : writeFailed;
}

// Creates the folder `path` and unpacks one listing into it, down to its end record.
// `path` is the walk's one path text: each level appends its entries' names and
// leaves it as it found it. The frame stays small, so containers nested thousands
// deep end in a result code (the file system refuses the path) and not in a crash.
ResultCode unpackFolder(std::string& path, Extraction& job, bool isTop)
{
    job.progress.folder(path);
    switch (job.fs.makeFolder(path.c_str())) {
    case FolderStatus::created:
        break;
    case FolderStatus::exists:
        // The user may point the top folder anywhere. Below it, a link standing at a
        // folder's name would carry every later entry outside the target.
        if (!isTop && job.fs.isLink(path.c_str()))
            return folderFailed;
        break;
    case FolderStatus::failed:
        return folderFailed;
    }

    const std::size_t base = path.size();
    for (;;) {
        RecordBytes bytes;
        if (!job.in.readExact(bytes))
            return corrupted;
        const EntryRecord record = decodeRecord(bytes);
        const RecordKind kind = record.kind();
        if (kind == RecordKind::end)
            return ok;
        const std::string_view name = record.nameView();
        if (!isSafeEntryName(name))
            return corrupted;

        path.resize(base);
        path += job.fs.separator();
        path += name;
        ResultCode done = kind == RecordKind::folder ? unpackFolder(path, job, false)
                                                     : unpackFile(path, record.size, job);
        if (done < 0)
            return done;
    }
}

ResultCode extract(std::string_view argument, FileSystem& fs, Progress& progress)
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
    if (decodeHeader(header).magic != containerMagic)
        return unknownFormat;

    Extraction job{fs, in, progress};
    return unpackFolder(path, job, true);
}

}  // namespace

ResultCode extractArchive(std::string_view argument, FileSystem& fs, TextSink& console)
{
    Progress progress(console);
    progress.say("extract files...\n\n");
    try {
        return extract(argument, fs, progress);
    } catch (const std::bad_alloc&) {
        // Path texts grow with the tree; when memory for them runs out the walk
        // unwinds (closing what it opened) and ends with its own code.
        return outOfMemory;
    }
}

}  // namespace kelx
