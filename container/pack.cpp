#include "container/pack.h"

#include <array>
#include <cstdint>
#include <new>
#include <string>

#include "container/format.h"
#include "container/io.h"

namespace kelx {
namespace {

struct Packing {
    FileSystem& fs;
    ContainerWriter& out;
    Progress& progress;
    ArchiveHeader& header;
    std::string_view iconName;
    FileIdentity container;  // the file being written, never packed into itself
};

// The folders the walk is inside, innermost first: a link that leads back to one of
// them would make the walk endless.
struct Ancestor {
    FileIdentity id;
    const Ancestor* parent;
};

// The name a listed entry is stored under: its own, or its short name when its own
// does not fit. Empty when neither fits, or when the extractor here would refuse it.
std::string_view storedName(const ListedEntry& entry, NameRules rules)
{
    std::string_view name = entry.name.size() <= nameSize ? entry.name : entry.shortName;
    if (name.size() > nameSize || !isSafeEntryName(name, rules))
        return {};
    return name;
}

ResultCode writeRecord(Packing& job, std::string_view name, RecordKind kind, std::uint32_t size)
{
    if (!job.out.write(encodeRecord(makeRecord(name, kind, size))))
        return writeFailed;
    ++job.header.entryCount;
    return ok;
}

// Records where the contents of a file stored as `name` begin, when it is an
// icon.sys or the icon file the top icon.sys names.
ResultCode noteIconOffsets(Packing& job, std::string_view name)
{
    const bool isIconSys = equalsIgnoringCase(name, "icon.sys");
    const bool isIcon = equalsIgnoringCase(name, job.iconName);
    if (!isIconSys && !isIcon)
        return ok;
    const std::uint64_t offset = job.out.position();
    if (offset > UINT32_MAX)
        return tooLarge;
    if (isIconSys)
        job.header.iconSysOffset = static_cast<std::uint32_t>(offset);
    if (isIcon)
        job.header.iconOffset = static_cast<std::uint32_t>(offset);
    return ok;
}

ResultCode packFile(const std::string& path, std::string_view name, EntryKind kind, Packing& job)
{
    job.progress.file(path);
    if (name.empty())
        return badName;
    if (kind != EntryKind::file)
        return readFailed;

    File in(job.fs, job.fs.openRead(path.c_str()));
    if (!in.isOpen())
        return readFailed;
    // Measured once, before the record is written: a file that shrinks meanwhile
    // fails, one that grows is cut to this length.
    FileInfo info;
    if (!job.fs.describe(in.handle(), info) || info.kind != EntryKind::file)
        return readFailed;
    // Where the listing could not tell, the container shows itself only once open.
    if (info.id.sameAs(job.container))
        return ok;
    if (info.size > UINT32_MAX)
        return tooLarge;

    const auto size = static_cast<std::uint32_t>(info.size);
    if (ResultCode r = writeRecord(job, name, RecordKind::file, size); r < 0)
        return r;
    if (ResultCode r = noteIconOffsets(job, name); r < 0)
        return r;
    return job.out.copyFrom(in, size);
}

ResultCode packFolder(std::string& path, Packing& job, const Ancestor* ancestors);

ResultCode packSubfolder(std::string& path, std::string_view name, Packing& job,
                         const Ancestor* ancestors)
{
    if (name.empty()) {
        job.progress.folder(path);
        return badName;
    }
    if (ResultCode r = writeRecord(job, name, RecordKind::folder, 0); r < 0)
        return r;
    return packFolder(path, job, ancestors);
}

// Writes the listing of the folder `path`, subfolders in full, and its end record.
// `path` is the walk's one path text: each level appends its entries' names and
// leaves it as it found it.
ResultCode packFolder(std::string& path, Packing& job, const Ancestor* ancestors)
{
    job.progress.folder(path);
    Listing listing;
    switch (listing.open(job.fs, path.c_str())) {
    case ListStatus::opened:
        break;
    case ListStatus::missing:
        return writeRecord(job, {}, RecordKind::end, 0);
    case ListStatus::failed:
        // Storing it as empty would lose its contents without a word.
        return readFailed;
    }

    const Ancestor here{listing.identity(), ancestors};
    for (const Ancestor* outer = ancestors; outer; outer = outer->parent) {
        if (outer->id.sameAs(here.id))
            return readFailed;
    }

    const std::size_t base = path.size();
    ListedEntry entry;
    while (listing.next(entry)) {
        if (entry.kind == EntryKind::file && entry.id.sameAs(job.container))
            continue;
        // A refused name shows in the progress line as listed, so the user sees which.
        const std::string_view name = storedName(entry, job.fs.nameRules());
        path.resize(base);
        path += job.fs.separator();
        path += name.empty() ? entry.name : name;
        ResultCode r = entry.kind == EntryKind::folder ? packSubfolder(path, name, job, &here)
                                                       : packFile(path, name, entry.kind, job);
        if (r < 0)
            return r;
    }
    path.resize(base);
    return writeRecord(job, {}, RecordKind::end, 0);
}

// The 964-byte image of the top folder's icon.sys, or zeros when there is none that
// long.
std::array<std::uint8_t, iconSysSize> readIconSys(FileSystem& fs, const std::string& folder)
{
    std::array<std::uint8_t, iconSysSize> image{};
    std::string path = folder;
    path += fs.separator();
    path += "icon.sys";
    File file(fs, fs.openRead(path.c_str()));
    if (file.isOpen() && file.read(image.data(), image.size()) < image.size())
        image.fill(0);
    return image;
}

ResultCode create(std::string_view argument, FileSystem& fs, Progress& progress)
{
    CopyBuffer buffer;
    if (!buffer.obtain())
        return outOfMemory;
    const char separator = fs.separator();
    std::string folder = folderPathFor(argument, separator);
    const auto image = readIconSys(fs, folder);
    const std::string_view iconName = iconNameIn(image);

    File container(fs, fs.createFile(archiveFileName(argument, separator).c_str(), LinkPolicy::follow));
    if (!container.isOpen())
        return writeFailed;
    FileInfo self;
    if (!fs.describe(container.handle(), self))
        self = {};

    ContainerWriter out(container, buffer.bytes());
    ArchiveHeader header;
    if (!out.write(encodeHeader(header)))
        return writeFailed;

    Packing job{fs, out, progress, header, iconName, self.id};
    if (ResultCode r = packFolder(folder, job, nullptr); r < 0) {
        out.flush();  // keep what was written, under the zero header
        return r;
    }

    // Each of these can be where a full disk first shows.
    const HeaderBytes final = encodeHeader(header);
    if (!out.flush() || !fs.rewind(container.handle()) || !container.write(final.data(), final.size()) ||
        !container.close())
        return writeFailed;
    return ok;
}

}  // namespace

ResultCode createArchive(std::string_view argument, FileSystem& fs, TextSink& console)
{
    Progress progress(console);
    progress.say("archive files...\n\n");
    try {
        return create(argument, fs, progress);
    } catch (const std::bad_alloc&) {
        return outOfMemory;
    }
}

}  // namespace kelx
