#include "container/pack.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "container/format.h"
#include "container/io.h"
#include "container/names.h"
#include "container/packwriter.h"
#include "container/workers.h"

namespace kelx {
namespace {

// The memory that read-ahead may fill with files' contents, measured as the workers
// start: beyond it a worker leaves a file unread, for the writer to read as one thread
// reads it, so that what is read ahead never takes the memory the walk needs.
class ReadAheadRoom {
public:
    explicit ReadAheadRoom(std::size_t bytes) : left_(bytes) {}

    bool take(std::size_t bytes)
    {
        std::size_t left = left_.load();
        do {
            if (left < bytes)
                return false;
        } while (!left_.compare_exchange_weak(left, left - bytes));
        return true;
    }
    void giveBack(std::size_t bytes) { left_.fetch_add(bytes); }

private:
    std::atomic<std::size_t> left_;
};

struct Packing {
    FileSystem& fs;
    PackTarget& into;
    Progress& progress;
    Workers* workers;  // null on one thread
    ReadAheadRoom* room = nullptr;  // with workers
    // The code of the first entry the pack cannot store, once it has met one: from
    // then on the walk only lists, reading and writing nothing more, and names every
    // further such entry, so that one run tells the user all there is to mend.
    ResultCode refused = ok;

    bool listingOnly() const { return refused < 0; }

    // Refuses an entry the container cannot hold, for `reason`; the walk goes on.
    ResultCode refuse(ResultCode code, const std::string& path, std::string_view reason)
    {
        progress.refuse(code, path, reason);
        if (!listingOnly()) {
            refused = code;
            // What is read ahead would never be written.
            if (workers)
                workers->cancel();
        }
        return ok;
    }
    // The walk's result: the first refusal's code where there was one, whatever
    // ended the listing after it.
    ResultCode result(ResultCode code) const { return listingOnly() ? refused : code; }
};

// What the entries listed ahead may hold of the walk's memory (their names, their
// paths), and what the walk keeps with them beside its own needs: held aside while the
// workers start, so that the threads leave it to the walk.
constexpr std::size_t listedAheadBytes = 512 << 10;
constexpr std::size_t walkKeeps = listedAheadBytes + (512 << 10);

// The folders the walk is inside, innermost first: a link that leads back to one of
// them would make the walk endless.
struct Ancestor {
    FileIdentity id;
    const Ancestor* parent;
};

// A small file read ahead of the writer by a worker: opened in its folder, measured,
// read whole and closed, so that the files under way hold no descriptors. Anything
// else (a failure, a file not regular, a large file) it leaves as it found it, for
// the writer to meet as one thread meets it.
struct ReadAhead final : Job {
    // Files read ahead at most, and below what size a file is read whole into
    // memory: so read-ahead holds at most 32 MiB, and less where less is to be had
    // (ReadAheadRoom).
    static constexpr std::size_t window = 256;
    static constexpr std::uint64_t largest = 128 << 10;
    static constexpr std::size_t most = window * largest;

    ReadAhead() = default;
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead()
    {
        if (taken > 0)
            room->giveBack(taken);
    }

    FileSystem* fs = nullptr;
    ReadAheadRoom* room = nullptr;
    std::size_t taken = 0;  // of the room, for `bytes`
    Handle listing = noHandle;
    std::string path;
    std::size_t nameAt = 0;
    // Set by the worker before `done`:
    bool read = false;
    FileInfo info;   // at its open
    FileInfo after;  // once read
    std::vector<std::uint8_t> bytes;

    void run(std::vector<std::uint8_t>&) override
    {
        Handle opened = noHandle;
        const bool described = fs->openListedDescribed(listing, path.c_str() + nameAt, path.c_str(), opened, info);
        File in(*fs, opened);
        if (!described || info.kind != EntryKind::file || info.size >= largest)
            return;
        const auto size = static_cast<std::size_t>(info.size);
        if (!room->take(size))
            return;
        taken = size;
        bytes.resize(size);
        read = in.read(bytes.data(), bytes.size()) == bytes.size() && fs->describe(in.handle(), after);
    }
};

}  // namespace

struct ListedFile {
    Listing& listing;
    std::size_t base;  // where the path's last separator stands: its name follows
    ReadAhead* ahead;  // the worker's read of it, on several threads
    Workers* workers;
};

namespace {

// The container itself, as "a" packs it: each file opened within its folder's handle
// and written as the walk meets it, or from memory where a worker read it ahead.
class IntoContainer final : public PackTarget {
public:
    IntoContainer(FileSystem& fs, PackWriter& out, Progress& progress) : fs_(fs), out_(out), progress_(progress) {}

    bool isContainer(const FileIdentity& id) const override { return out_.isContainer(id); }
    ResultCode folder(std::string_view name, const std::string&) override { return out_.folder(name); }
    ResultCode end() override { return out_.end(); }

    ResultCode file(std::string_view name, const std::string& path, ListedFile& listed) override
    {
        if (ReadAhead* ahead = listed.ahead) {
            listed.workers->wait(*ahead);
            if (ahead->read) {
                progress_.file(path, ahead->info.size);
                return fromMemory(name, path, *ahead);
            }
        }
        // Opened within its folder's handle, by the name that ends the path.
        const char* own = path.c_str() + listed.base + 1;
        // Measured as it is opened, before the record is written, and looked at again
        // once read: a file that shrinks, grows or is written to meanwhile fails.
        Handle opened = noHandle;
        FileInfo info;
        bool described = listed.listing.openEntry(own, path.c_str(), opened, info);
        File in(fs_, opened);
        if (!in.isOpen() && listed.workers && fs_.lastErrorIsShortage()) {
            // Files read ahead hold descriptors a moment each: once none is under way,
            // the writer has what one thread has.
            listed.workers->waitIdle();
            described = listed.listing.openEntry(own, path.c_str(), opened, info);
            in = File(fs_, opened);
        }
        if (!described)
            return unmeasured(path);
        progress_.file(path, info.kind == EntryKind::file ? info.size : 0);
        if (info.kind != EntryKind::file)
            return progress_.fail(readFailed, path, "not a regular file");
        // Where the listing could not tell, the container shows itself only once open.
        if (out_.isContainer(info.id))
            return ok;
        return out_.file(name, path, in, info);
    }

private:
    // Tells the file, whose size could not be had, and fails on it with the system's
    // words for why, taken before the progress is told.
    ResultCode unmeasured(const std::string& path)
    {
        const std::string why = fs_.lastError();
        const int code = fs_.lastErrorCode();
        progress_.file(path, 0);
        return progress_.fail(readFailed, path, why, code);
    }

    // Writes a file a worker has read: what file() does past the opening, from memory.
    ResultCode fromMemory(std::string_view name, const std::string& path, const ReadAhead& ahead)
    {
        if (out_.isContainer(ahead.info.id))
            return ok;
        if (ResultCode r = unchangedWhileRead(path, ahead.info, ahead.after, progress_); r < 0)
            return r;
        return out_.file(name, path, ahead.bytes);
    }

    FileSystem& fs_;
    PackWriter& out_;
    Progress& progress_;
};

// Why the listed entry at `path`, whose name follows `base`, cannot be packed: what it
// is, where the platform can tell.
std::string unpackable(Listing& listing, const std::string& path, std::size_t base)
{
    std::string target;
    switch (listing.otherKind(path.c_str() + base + 1, path.c_str(), target)) {
    case OtherKind::fifo:
        return "a FIFO";
    case OtherKind::socket:
        return "a socket";
    case OtherKind::device:
        return "a device";
    case OtherKind::danglingLink:
        return "a link that leads nowhere (to " + target + ")";
    case OtherKind::linkLoop:
        return "a link that leads round in a loop (to " + target + ")";
    case OtherKind::unknown:
        break;
    }
    return std::string(notPackable);
}

ResultCode packFile(const std::string& path, std::size_t base, std::string_view name, std::string_view problem,
                    EntryKind kind, Listing& listing, Packing& packing, ReadAhead* ahead)
{
    // A file the pack stores is told by its target once measured; one it refuses,
    // here, with no size, unless the walk only lists by now.
    if (name.empty() || kind != EntryKind::file) {
        if (!packing.listingOnly())
            packing.progress.file(path, 0);
        return name.empty() ? packing.refuse(badName, path, problem)
                            : packing.refuse(readFailed, path, unpackable(listing, path, base));
    }
    if (packing.listingOnly())
        return ok;
    ListedFile listed{listing, base, ahead, packing.workers};
    return packing.into.file(name, path, listed);
}

ResultCode packFolder(std::string& path, Packing& packing, const Ancestor* ancestors);

// Packs a subfolder with its parent's folder let go meanwhile, so that open handles
// do not grow with depth; the parent is taken back by its path afterwards.
ResultCode packSubfolder(std::string& path, std::size_t base, std::string_view name, std::string_view problem,
                         Listing& listing, Packing& packing, const Ancestor* ancestors)
{
    if (!problem.empty()) {
        if (!packing.listingOnly())
            packing.progress.folder(path);
        return packing.refuse(badName, path, problem);
    }
    if (!packing.listingOnly()) {
        if (ResultCode r = packing.into.folder(name, path); r < 0)
            return r;
    }
    listing.suspend();
    if (ResultCode r = packFolder(path, packing, ancestors); r < 0)
        return r;
    path.resize(base);
    if (!listing.resume(path.c_str()))
        return packing.progress.fail(readFailed, path,
                                     "the folder moved while it was packed: another folder, or a link, now stands "
                                     "at its name");
    return ok;
}

// Writes the listing of the folder `path`, subfolders in full, and its end record.
// `path` is the walk's one path text: each level appends its entries' names and
// leaves it as it found it.
ResultCode packFolder(std::string& path, Packing& packing, const Ancestor* ancestors)
{
    if (!packing.listingOnly())
        packing.progress.folder(path);
    Listing listing;
    // A folder that is missing (a mistyped name, one removed mid-run) or cannot be
    // listed fails: storing it as empty would lose its contents without a word. Met
    // while the walk only lists, it is named with the others, and skipped.
    if (listing.open(packing.fs, path.c_str()) != ListStatus::opened) {
        if (packing.listingOnly())
            return packing.refuse(readFailed, path, packing.fs.lastError());
        return packing.progress.failSystem(readFailed, path, packing.fs);
    }

    const Ancestor here{listing.identity(), ancestors};
    for (const Ancestor* outer = ancestors; outer; outer = outer->parent) {
        if (outer->id.sameAs(here.id))
            return packing.refuse(readFailed, path, "a link leads back into a folder being packed");
    }

    const std::size_t base = path.size();
    StoredNames stored(packing.fs.nameRules());
    // Entries listed ahead of the writer, in listing order, each with its name decided
    // and, on several threads, its file being read. Never past a subfolder: the
    // listing lets go of its folder while that is packed.
    struct Listed {
        ListedEntry entry;
        std::string_view name;  // empty where refused
        std::string problem;
        std::string_view renamed;  // why `name` is not the entry's own, if it is not
        std::unique_ptr<ReadAhead> ahead;
    };
    struct ListedJob {
        Job* operator()(Listed& listed) const { return listed.ahead.get(); }
    };
    // Whatever happens, no worker still reads in this listing once it is left.
    InOrder<Listed, ListedJob> listed;
    listed.use(packing.workers);
    bool ended = false;
    // What the entries listed ahead hold of the walk's memory, their paths with them.
    std::size_t listedBytes = 0;
    const auto bytesOf = [](const Listed& entry) {
        return sizeof(Listed) + entry.problem.capacity() +
               (entry.ahead ? sizeof(ReadAhead) + entry.ahead->path.capacity() : 0);
    };

    const auto listAhead = [&] {
        const std::size_t window = packing.workers ? ReadAhead::window : 1;
        while (!ended && listed.size() < window && (listed.empty() || listedBytes < listedAheadBytes) &&
               (listed.empty() || listed.back().entry.kind != EntryKind::folder)) {
            Listed next;
            if (!listing.next(next.entry)) {
                ended = true;
                return;
            }
            const ListedEntry& entry = next.entry;
            if (entry.kind == EntryKind::file && packing.into.isContainer(entry.id))
                continue;
            // A refused name shows in the progress line as listed, so the user sees which.
            next.name = stored.decide(entry, next.problem, next.renamed);
            if (packing.workers && !packing.listingOnly() && entry.kind == EntryKind::file && !next.name.empty()) {
                next.ahead = std::make_unique<ReadAhead>();
                ReadAhead& ahead = *next.ahead;
                ahead.fs = &packing.fs;
                ahead.room = packing.room;
                ahead.listing = listing.handle();
                ahead.path.assign(path, 0, base).append(1, packing.fs.separator()).append(next.name);
                ahead.nameAt = base + 1;
            }
            Listed& added = listed.add();
            added = std::move(next);
            listedBytes += bytesOf(added);
            if (added.ahead)
                listed.handOn(added);
        }
    };

    for (;;) {
        listAhead();
        if (listed.empty())
            break;
        // Taken from the front only once written: its file may still be read ahead.
        Listed& current = listed.front();
        const ListedEntry& entry = current.entry;
        path.resize(base);
        path += packing.fs.separator();
        if (!current.renamed.empty() && !packing.listingOnly()) {
            // Said before the entry's own line, under the name the user knows it by.
            path += entry.unheldName.empty() ? entry.name : entry.unheldName;
            packing.progress.renamed(path, current.name, current.renamed);
            path.resize(base + 1);
        }
        path += current.name.empty() ? entry.name : current.name;
        ResultCode r = entry.kind == EntryKind::folder
                           ? packSubfolder(path, base, current.name, current.problem, listing, packing, &here)
                           : packFile(path, base, current.name, current.problem, entry.kind, listing, packing,
                                      current.ahead.get());
        if (r < 0)
            return r;
        // Not left while a worker still reads it, which it may where nothing more
        // is written.
        listed.awaitFront();
        listedBytes -= bytesOf(listed.front());
        listed.popFront();
    }
    path.resize(base);
    return packing.listingOnly() ? ok : packing.into.end();
}

ResultCode create(std::string folder, const std::string& path, FileSystem& fs, Progress& progress,
                  std::span<std::uint8_t> lent, unsigned threads)
{
    std::string iconSys = folder;
    iconSys += fs.separator();
    iconSys += "icon.sys";
    PackWriter out(fs, path, progress);
    if (ResultCode r = out.begin(readIconSys(fs, iconSys.c_str()), lent); r < 0)
        return r;

    // Workers read small files ahead of the writer; the container is written here alone.
    // They start beside the memory the walk keeps, and read ahead only into what is
    // left besides that once they have started.
    std::unique_ptr<Workers> workers;
    std::size_t room = 0;
    if (threads > 1) {
        if (const MemoryAside kept(walkKeeps); kept.held()) {
            workers = std::make_unique<Workers>(threads);
            room = MemoryAside::measure(ReadAhead::most, ReadAhead::largest);
        }
    }
    if (workers && workers->count() == 0)
        workers.reset();  // no thread to be had: the writer reads alone
    ReadAheadRoom readAhead(room);
    IntoContainer into(fs, out, progress);
    Packing packing{fs, into, progress, workers.get(), &readAhead};
    const ResultCode walked = packing.result(packFolder(folder, packing, nullptr));
    if (walked < 0)
        return walked;
    return out.finish();
}

}  // namespace

ResultCode walkTree(std::string& folder, FileSystem& fs, PackTarget& into, Progress& progress)
{
    Packing packing{fs, into, progress, nullptr};
    return packing.result(packFolder(folder, packing, nullptr));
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

}  // namespace kelx
