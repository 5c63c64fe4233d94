#include "container/pack.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "container/format.h"
#include "container/io.h"
#include "container/names.h"
#include "container/workers.h"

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
    Workers* workers;  // null on one thread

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
    bool add(std::string_view name) { return rules_ != NameRules::windows || names_.add(0, name); }

private:
    NameRules rules_;
    // The reading walk's set, for its keyed hash: the names here are as much anyone's
    // as a container's are.
    ListingNames names_{NameRules::windows};
};

ResultCode writeRecord(Packing& job, std::string_view name, RecordKind kind, std::uint32_t size)
{
    if (!job.out.write(encodeRecord(makeRecord(name, kind, size))))
        return job.progress.failSystem(writeFailed, job.containerPath, job.fs);
    ++job.header.entryCount;
    return ok;
}

// A small file read ahead of the writer by a worker: opened in its folder, measured,
// read whole and closed, so that the files under way hold no descriptors. Anything
// else (a failure, a file not regular, a large file) it leaves as it found it, for
// the writer to meet as one thread meets it.
struct ReadAhead final : Job {
    // Files read ahead at most, and below what size a file is read whole into
    // memory: so read-ahead holds at most 32 MiB.
    static constexpr std::size_t window = 256;
    static constexpr std::uint64_t largest = 128 << 10;

    FileSystem* fs = nullptr;
    Handle listing = noHandle;
    std::string path;
    std::size_t nameAt = 0;
    // Set by the worker before `done`:
    bool read = false;
    FileInfo info;
    std::vector<std::uint8_t> bytes;

    void run(std::vector<std::uint8_t>&) override
    {
        File in(*fs, fs->openListed(listing, path.c_str() + nameAt, path.c_str()));
        if (!in.isOpen() || !fs->describe(in.handle(), info) || info.kind != EntryKind::file || info.size >= largest)
            return;
        bytes.resize(static_cast<std::size_t>(info.size));
        read = in.read(bytes.data(), bytes.size()) == bytes.size();
    }
};

// Writes the record of the file at `path`, and notes where its contents begin.
ResultCode writeFileRecord(const std::string& path, std::string_view name, std::uint32_t size, Packing& job)
{
    if (ResultCode r = writeRecord(job, name, RecordKind::file, size); r < 0)
        return r;
    if (ResultCode r = noteIconOffsets(name, job.iconName, job.out.position(), job.header); r < 0)
        return job.progress.fail(r, path, "its contents would begin past 4 GiB, where the header cannot point");
    return ok;
}

// Writes a file a worker has read: what packFile does past the opening, from memory.
ResultCode packRead(const std::string& path, std::string_view name, const ReadAhead& ahead, Packing& job)
{
    if (job.isContainer(ahead.info.id))
        return ok;
    if (ResultCode r = writeFileRecord(path, name, static_cast<std::uint32_t>(ahead.bytes.size()), job); r < 0)
        return r;
    if (!job.out.write(ahead.bytes))
        return job.progress.failSystem(writeFailed, job.containerPath, job.fs);
    return ok;
}

ResultCode packFile(const std::string& path, std::size_t base, std::string_view name, std::string_view problem,
                    EntryKind kind, Listing& listing, Packing& job, ReadAhead* ahead)
{
    Progress& progress = job.progress;
    progress.file(path);
    if (name.empty())
        return progress.fail(badName, path, problem);
    if (kind != EntryKind::file)
        return progress.fail(readFailed, path, "not a regular file or a folder (a FIFO, a socket, a device, or a link "
                                               "that leads nowhere)");
    if (ahead) {
        job.workers->wait(*ahead);
        if (ahead->read)
            return packRead(path, name, *ahead, job);
    }

    // Opened within its folder's handle, by the name that ends the path.
    File in(job.fs, listing.openEntry(path.c_str() + base + 1, path.c_str()));
    if (!in.isOpen() && job.workers && job.fs.lastErrorIsShortage()) {
        // Files read ahead hold descriptors a moment each: once none is under way,
        // the writer has what one thread has.
        job.workers->waitIdle();
        in = File(job.fs, listing.openEntry(path.c_str() + base + 1, path.c_str()));
    }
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
    if (ResultCode r = writeFileRecord(path, name, size, job); r < 0)
        return r;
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
    // Entries listed ahead of the writer, in listing order, each with its name decided
    // and, on several threads, its file being read. Never past a subfolder: the
    // listing lets go of its folder while that is packed.
    struct Listed {
        ListedEntry entry;
        std::string_view name;  // empty where refused
        std::string problem;
        std::unique_ptr<ReadAhead> ahead;
    };
    std::deque<Listed> listed;
    bool ended = false;
    // Whatever happens, no worker still reads in this listing once it is left.
    struct Settle {
        Workers* workers;
        ~Settle()
        {
            if (workers)
                workers->cancel();
        }
    } settle{job.workers};

    const auto listAhead = [&] {
        const std::size_t window = job.workers ? ReadAhead::window : 1;
        while (!ended && listed.size() < window && (listed.empty() || listed.back().entry.kind != EntryKind::folder)) {
            Listed next;
            if (!listing.next(next.entry)) {
                ended = true;
                return;
            }
            const ListedEntry& entry = next.entry;
            if (entry.kind == EntryKind::file && job.isContainer(entry.id))
                continue;
            // A refused name shows in the progress line as listed, so the user sees which.
            next.name = storedName(entry, job.fs.nameRules(), next.problem);
            if (!next.name.empty() && !stored.add(next.name)) {
                next.name = {};
                next.problem = "differs from an earlier name in this folder only in case, which Windows takes as one name";
            }
            if (job.workers && entry.kind == EntryKind::file && !next.name.empty()) {
                next.ahead = std::make_unique<ReadAhead>();
                ReadAhead& ahead = *next.ahead;
                ahead.fs = &job.fs;
                ahead.listing = listing.handle();
                ahead.path.assign(path, 0, base).append(1, job.fs.separator()).append(next.name);
                ahead.nameAt = base + 1;
                job.workers->start(ahead);
            }
            listed.push_back(std::move(next));
        }
    };

    for (;;) {
        listAhead();
        if (listed.empty())
            break;
        Listed current = std::move(listed.front());
        listed.pop_front();
        const ListedEntry& entry = current.entry;
        path.resize(base);
        path += job.fs.separator();
        path += current.name.empty() ? entry.name : current.name;
        ResultCode r = entry.kind == EntryKind::folder
                           ? packSubfolder(path, base, current.name, current.problem, listing, job, &here)
                           : packFile(path, base, current.name, current.problem, entry.kind, listing, job,
                                      current.ahead.get());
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
                  std::span<std::uint8_t> lent, unsigned threads)
{
    CopyBuffer buffer;
    if (!buffer.obtain(lent))
        return outOfMemory;
    const auto image = readIconSys(fs, folder);
    const std::string_view iconName = iconNameIn(image);

    if (ResultCode r = refuseToReplace(fs, path, progress); r < 0)
        return r;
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

    // Workers read small files ahead of the writer; the container is written here alone.
    std::unique_ptr<Workers> workers = threads > 1 ? std::make_unique<Workers>(threads) : nullptr;
    if (workers && workers->count() == 0)
        workers.reset();  // no thread to be had: the writer reads alone
    Packing job{fs, path, out, progress, header, iconName, self.id, replaced, workers.get()};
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

ResultCode refuseToReplace(FileSystem& fs, const std::string& path, Progress& progress)
{
    // Followed through a link, as the replacement itself is; what cannot be opened
    // as a regular file (nothing there, a device, a folder) is left to the
    // replacement's own rules.
    File existing(fs, fs.openRead(path.c_str(), OpenMode::guard));
    FileInfo info;
    if (!existing.isOpen() || !fs.describe(existing.handle(), info) || info.kind != EntryKind::file || info.size == 0)
        return ok;
    std::array<std::uint8_t, containerMagic.size()> magic{};
    const std::size_t got = existing.read(magic.data(), magic.size());
    if (got == magic.size() && magic == containerMagic)
        return ok;
    // A file that cannot be read is not known to be a container either.
    if (got < magic.size() && info.size >= magic.size())
        return progress.failSystem(writeFailed, path, fs);
    return progress.fail(writeFailed, path, notContainerKept);
}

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
                    std::span<std::uint8_t> buffer, unsigned threads)
{
    try {
        return create(std::string(folder), std::string(container), fs, progress, buffer, threads);
    } catch (const std::bad_alloc&) {
        return outOfMemory;
    }
}

ResultCode createArchive(std::string_view argument, FileSystem& fs, TextSink& console,
                         std::span<std::uint8_t> buffer, unsigned threads)
{
    Progress progress(console, fs.nameRules());
    progress.say("archive files...\n\n");
    try {
        return create(folderPathFor(argument, fs.separator()), archiveFileName(argument, fs.separator()), fs, progress,
                      buffer, threads);
    } catch (const std::bad_alloc&) {
        return outOfMemory;
    }
}

}  // namespace kelx
