#include "container/pack.h"

#include <array>
#include <cstdint>
#include <new>
#include <string>
#include <unordered_set>

#include "container/format.h"
#include "container/io.h"

namespace kelx {
namespace {

struct Packing {
    FileSystem& fs;
    const std::string& containerPath;
    ContainerWriter& out;
    Progress& progress;
    ArchiveHeader& header;
    std::string_view iconName;
    // The file being written, and the one it is to replace: neither is ever packed
    // into the container.
    FileIdentity container;
    FileIdentity replaced;

    bool isContainer(const FileIdentity& id) const { return id.sameAs(container) || id.sameAs(replaced); }
};

// The folders the walk is inside, innermost first: a link that leads back to one of
// them would make the walk endless.
struct Ancestor {
    FileIdentity id;
    const Ancestor* parent;
};

// The name a listed entry is stored under: its own, or its short name when its own
// does not fit. Empty when neither fits, or when the extractor here would refuse it;
// `problem` then says why.
std::string_view storedName(const ListedEntry& entry, NameRules rules, std::string& problem)
{
    const std::string_view name = entry.name.size() <= nameSize || entry.shortName.empty() ? entry.name : entry.shortName;
    problem = nameProblem(name, rules);
    return problem.empty() ? name : std::string_view();
}

// Under the Windows rules, the names one listing has stored, ASCII letters folded: a
// case-sensitive folder can hold Save.dat and save.dat, which no container that
// extracts on Windows may (the reading walk refuses the second). Keeps nothing under
// the POSIX rules, where a listing never repeats a name.
class CaseFoldedNames {
public:
    explicit CaseFoldedNames(NameRules rules) : rules_(rules) {}

    // False when the listing has already stored `name` in another case.
    bool add(std::string_view name)
    {
        if (rules_ != NameRules::windows)
            return true;
        assignListingKey(key_, name, rules_);
        return names_.insert(key_).second;
    }

private:
    NameRules rules_;
    std::unordered_set<std::string> names_;
    std::string key_;
};

ResultCode writeRecord(Packing& job, std::string_view name, RecordKind kind, std::uint32_t size)
{
    if (!job.out.write(encodeRecord(makeRecord(name, kind, size))))
        return job.progress.failSystem(writeFailed, job.containerPath, job.fs);
    ++job.header.entryCount;
    return ok;
}

ResultCode packFile(const std::string& path, std::size_t base, std::string_view name, std::string_view problem,
                    EntryKind kind, Listing& listing, Packing& job)
{
    Progress& progress = job.progress;
    progress.file(path);
    if (name.empty())
        return progress.fail(badName, path, problem);
    if (kind != EntryKind::file)
        return progress.fail(readFailed, path, "not a regular file or a folder (a FIFO, a socket, a device, or a link "
                                               "that leads nowhere)");

    // Opened within its folder's handle, by the name that ends the path.
    File in(job.fs, listing.openEntry(path.c_str() + base + 1, path.c_str()));
    if (!in.isOpen())
        return progress.failSystem(readFailed, path, job.fs);
    // Measured once, before the record is written: a file that shrinks meanwhile
    // fails, one that grows is cut to this length.
    FileInfo info;
    if (!job.fs.describe(in.handle(), info))
        return progress.failSystem(readFailed, path, job.fs);
    if (info.kind != EntryKind::file)
        return progress.fail(readFailed, path, "not a regular file");
    // Where the listing could not tell, the container shows itself only once open.
    if (job.isContainer(info.id))
        return ok;
    if (info.size > UINT32_MAX)
        return progress.fail(tooLarge, path, "4 GiB or more (" + std::to_string(info.size) + " bytes)");

    const auto size = static_cast<std::uint32_t>(info.size);
    if (ResultCode r = writeRecord(job, name, RecordKind::file, size); r < 0)
        return r;
    if (ResultCode r = noteIconOffsets(name, job.iconName, job.out.position(), job.header); r < 0)
        return progress.fail(r, path, "its contents would begin past 4 GiB, where the header cannot point");
    const ResultCode copied = job.out.copyFrom(in, size, &progress);
    if (copied == readFailed)
        return progress.fail(readFailed, path, "could not be read in full: " + std::to_string(size) +
                                                   " bytes were measured" +
                                                   (job.fs.lastError().empty() ? "" : " (" + job.fs.lastError() + ")"));
    if (copied < 0)
        return progress.failSystem(copied, job.containerPath, job.fs);
    return ok;
}

ResultCode packFolder(std::string& path, Packing& job, const Ancestor* ancestors);

// Packs a subfolder with its parent's folder let go meanwhile, so that open handles
// do not grow with depth; the parent is taken back by its path afterwards.
ResultCode packSubfolder(std::string& path, std::size_t base, std::string_view name, std::string_view problem,
                         Listing& listing, Packing& job, const Ancestor* ancestors)
{
    if (!problem.empty()) {
        job.progress.folder(path);
        return job.progress.fail(badName, path, problem);
    }
    if (ResultCode r = writeRecord(job, name, RecordKind::folder, 0); r < 0)
        return r;
    listing.suspend();
    if (ResultCode r = packFolder(path, job, ancestors); r < 0)
        return r;
    path.resize(base);
    if (!listing.resume(path.c_str()))
        return job.progress.fail(readFailed, path, "the folder moved while it was packed: another folder, or a link, "
                                                   "now stands at its name");
    return ok;
}

// Writes the listing of the folder `path`, subfolders in full, and its end record.
// `path` is the walk's one path text: each level appends its entries' names and
// leaves it as it found it.
ResultCode packFolder(std::string& path, Packing& job, const Ancestor* ancestors)
{
    job.progress.folder(path);
    Listing listing;
    // A folder that is missing (a mistyped name, one removed mid-run) or cannot be
    // listed fails: storing it as empty would lose its contents without a word.
    if (listing.open(job.fs, path.c_str()) != ListStatus::opened)
        return job.progress.failSystem(readFailed, path, job.fs);

    const Ancestor here{listing.identity(), ancestors};
    for (const Ancestor* outer = ancestors; outer; outer = outer->parent) {
        if (outer->id.sameAs(here.id))
            return job.progress.fail(readFailed, path, "a link leads back into a folder being packed");
    }

    const std::size_t base = path.size();
    CaseFoldedNames stored(job.fs.nameRules());
    std::string problem;
    ListedEntry entry;
    while (listing.next(entry)) {
        if (entry.kind == EntryKind::file && job.isContainer(entry.id))
            continue;
        // A refused name shows in the progress line as listed, so the user sees which.
        std::string_view name = storedName(entry, job.fs.nameRules(), problem);
        if (!name.empty() && !stored.add(name)) {
            name = {};
            problem = "differs from an earlier name in this folder only in case, which Windows takes as one name";
        }
        path.resize(base);
        path += job.fs.separator();
        path += name.empty() ? entry.name : name;
        ResultCode r = entry.kind == EntryKind::folder ? packSubfolder(path, base, name, problem, listing, job, &here)
                                                       : packFile(path, base, name, problem, entry.kind, listing, job);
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
    File file(fs, fs.openRead(path.c_str(), OpenMode::guard));
    if (file.isOpen() && file.read(image.data(), image.size()) < image.size())
        image.fill(0);
    return image;
}

bool isFolder(FileSystem& fs, const std::string& path)
{
    Handle handle = noHandle;
    const bool folder = fs.openFolder(path.c_str(), handle) == EnterStatus::entered;
    Folder(fs, handle).close();
    return folder;
}

ResultCode create(std::string folder, const std::string& path, FileSystem& fs, Progress& progress,
                  std::span<std::uint8_t> lent)
{
    CopyBuffer buffer;
    if (!buffer.obtain(lent))
        return outOfMemory;
    const auto image = readIconSys(fs, folder);
    const std::string_view iconName = iconNameIn(image);

    // Written apart and named only once whole: a failed or killed pack leaves the
    // container that stood there as it was.
    FileIdentity replaced;
    Replacement container(fs, path.c_str(), replaced);
    if (!container.file().isOpen()) {
        const std::string why = fs.lastError();
        const int code = fs.lastErrorCode();
        if (isFolder(fs, path))
            return progress.fail(writeFailed, path, folderNotContainer);
        return progress.fail(writeFailed, path, why, code);
    }
    FileInfo self;
    if (!fs.describe(container.file().handle(), self))
        self = {};

    ContainerWriter out(container.file(), buffer.bytes());
    ArchiveHeader header;
    if (!out.write(encodeHeader(header)))
        return progress.failSystem(writeFailed, path, fs);

    Packing job{fs, path, out, progress, header, iconName, self.id, replaced};
    if (ResultCode r = packFolder(folder, job, nullptr); r < 0) {
        out.flush();  // written in place (a device), what was written stays
        return r;
    }

    // Each of these can be where a full disk first shows.
    const HeaderBytes final = encodeHeader(header);
    if (!out.flush() || !fs.rewind(container.file().handle()) || !container.file().write(final.data(), final.size()) ||
        !container.commit())
        return progress.failSystem(writeFailed, path, fs);
    return ok;
}

}  // namespace

ResultCode noteIconOffsets(std::string_view name, std::string_view iconName, std::uint64_t offset,
                           ArchiveHeader& header)
{
    const bool isIconSys = equalsIgnoringCase(name, "icon.sys");
    const bool isIcon = equalsIgnoringCase(name, iconName);
    if (!isIconSys && !isIcon)
        return ok;
    if (offset > UINT32_MAX)
        return tooLarge;
    if (isIconSys)
        header.iconSysOffset = static_cast<std::uint32_t>(offset);
    if (isIcon)
        header.iconOffset = static_cast<std::uint32_t>(offset);
    return ok;
}

ResultCode packTree(std::string_view folder, std::string_view container, FileSystem& fs, Progress& progress,
                    std::span<std::uint8_t> buffer)
{
    try {
        return create(std::string(folder), std::string(container), fs, progress, buffer);
    } catch (const std::bad_alloc&) {
        return outOfMemory;
    }
}

ResultCode createArchive(std::string_view argument, FileSystem& fs, TextSink& console,
                         std::span<std::uint8_t> buffer)
{
    Progress progress(console, fs.nameRules());
    progress.say("archive files...\n\n");
    try {
        return create(folderPathFor(argument, fs.separator()), archiveFileName(argument, fs.separator()), fs, progress,
                      buffer);
    } catch (const std::bad_alloc&) {
        return outOfMemory;
    }
}

}  // namespace kelx
