// Reading, extracting and packing for library callers, over the same walks the
// program runs.
#include <algorithm>
#include <memory>
#include <optional>
#include <new>

#include "container/format.h"
#include "container/list.h"
#include "container/names.h"
#include "container/pack.h"
#include "container/io.h"
#include "container/unpack.h"
#include "kelx/kelx.h"
#include "lib/internal.h"
#include "lib/outcome.h"
#include "platform/codepage.h"
#include "platform/console.h"

namespace kelx {
namespace {

using library::CallbackSink;
using library::guarded;
using library::outcomeOf;
using library::systemFailure;

// The walks' top folder when nothing is made on disk: only paths below it are kept.
constexpr std::string_view noFolder = ".";

// A listed entry as the API tells it, with "/" between components.
void assignEntry(ArchiveEntry& entry, const ListingEntry& listed)
{
    entry.path.assign(listed.path);
    entry.folder = listed.folder;
    entry.size = listed.size;
    entry.dataOffset = listed.dataOffset;
}

// The entries of an open container, each as its name and the folder that holds it,
// which paths are built from when asked: 24 bytes an entry, its name's bytes, and 6 to
// 12 bytes of the table find() looks names up in, however deep the paths (see
// docs/safety.md for what was measured).
class EntryIndex final : public ListingSink {
public:
    static constexpr std::uint32_t top = UINT32_MAX;

    void entry(const ListingEntry& listed) override
    {
        // An index past 32 bits would take over 100 GB here: memory runs out first.
        if (items_.size() >= top)
            throw std::bad_alloc();
        folders_.resize(listed.depth);
        const std::uint32_t parent = listed.depth ? folders_[listed.depth - 1] : top;
        const auto index = static_cast<std::uint32_t>(items_.size());
        if (listed.folder)
            folders_.push_back(index);
        items_.push_back({listed.dataOffset, std::uint64_t{names_.size()} << 7 | listed.name.size() << 1 | listed.folder,
                          parent, listed.size});
        names_.append(listed.name);
    }

    // Makes the table that find() looks names up in, once every entry is in, and gives
    // back what the tables grew by on the way.
    void seal()
    {
        folders_ = {};
        items_.shrink_to_fit();
        names_.shrink_to_fit();
        std::size_t slots = 16;
        while (slots < items_.size() + items_.size() / 2)
            slots *= 2;
        table_.assign(slots, 0);
        for (std::uint32_t i = 0; i < items_.size(); ++i) {
            std::size_t at = slotOf(items_[i].parent, nameOf(items_[i]));
            while (table_[at])
                at = (at + 1) & (table_.size() - 1);
            table_[at] = i + 1;
        }
    }

    std::size_t size() const { return items_.size(); }

    // Entry `index`'s figures, its path left as it is.
    void figures(std::size_t index, ArchiveEntry& entry) const
    {
        const Indexed& item = items_[index];
        entry.folder = item.folder();
        entry.size = item.size;
        entry.dataOffset = item.dataOffset;
    }

    // The entry at `index`, its path built now.
    ArchiveEntry at(std::size_t index) const
    {
        ArchiveEntry entry;
        std::size_t length = 0;
        for (std::uint32_t i = static_cast<std::uint32_t>(index); i != top; i = items_[i].parent)
            length += items_[i].nameLength() + 1u;
        entry.path.resize(length - 1);
        std::size_t end = length - 1;
        for (std::uint32_t i = static_cast<std::uint32_t>(index); i != top; i = items_[i].parent) {
            const std::string_view name = nameOf(items_[i]);
            end -= name.size();
            std::copy(name.begin(), name.end(), entry.path.begin() + static_cast<std::ptrdiff_t>(end));
            if (end)
                entry.path[--end] = '/';
        }
        figures(index, entry);
        return entry;
    }

    // The index of the entry at `path` ("/"-separated), or none.
    std::optional<std::size_t> find(std::string_view path) const
    {
        if (items_.empty() || path.empty())
            return std::nullopt;
        std::uint32_t parent = top;
        for (;;) {
            const std::size_t slash = path.find('/');
            const std::string_view name = path.substr(0, slash);
            std::optional<std::uint32_t> found;
            for (std::size_t at = slotOf(parent, name); table_[at]; at = (at + 1) & (table_.size() - 1)) {
                const std::uint32_t i = table_[at] - 1;
                if (items_[i].parent == parent && nameOf(items_[i]) == name) {
                    found = i;
                    break;
                }
            }
            if (!found || slash == std::string_view::npos)
                return found;
            if (!items_[*found].folder())
                return std::nullopt;
            parent = *found;
            path.remove_prefix(slash + 1);
        }
    }

private:
    struct Indexed {
        std::uint64_t dataOffset;
        std::uint64_t name;    // where it begins in names_, its length (at most 48) and whether it is a folder
        std::uint32_t parent;  // the index of the folder it stands in, or top
        std::uint32_t size;

        std::size_t nameAt() const { return static_cast<std::size_t>(name >> 7); }
        std::size_t nameLength() const { return static_cast<std::size_t>(name >> 1 & 0x3F); }
        bool folder() const { return (name & 1) != 0; }
    };
    static_assert(sizeof(Indexed) == 24);
    static_assert(nameSize < 64, "a name's length is kept in 6 bits");

    std::string_view nameOf(const Indexed& item) const
    {
        return std::string_view(names_).substr(item.nameAt(), item.nameLength());
    }
    // The names are anyone's, so they are hashed under the process's key.
    std::size_t slotOf(std::uint32_t parent, std::string_view name) const
    {
        const std::uint64_t mixed = keyedHash(name) ^ ((std::uint64_t{parent} + 1) * 0x9E3779B97F4A7C15u);
        return static_cast<std::size_t>(mixed ^ (mixed >> 29)) & (table_.size() - 1);
    }

    std::vector<Indexed> items_;
    std::string names_;
    std::vector<std::uint32_t> table_;    // index + 1 of an entry, or 0
    std::vector<std::uint32_t> folders_;  // while it is read: the folders the walk is inside
};

// Tells a caller of each entry as the walk reaches it.
class Teller final : public ListingSink {
public:
    explicit Teller(const std::function<void(const ArchiveEntry&)>& tell) : tell_(tell) {}

    void entry(const ListingEntry& listed) override
    {
        assignEntry(entry_, listed);
        if (tell_)
            tell_(entry_);
    }

private:
    const std::function<void(const ArchiveEntry&)>& tell_;
    ArchiveEntry entry_;
};

class NoEntries final : public ListingSink {
public:
    void entry(const ListingEntry&) override {}
};

class Selection final : public EntryFilter {
public:
    explicit Selection(const EntrySelector& select) : select_(select) {}
    bool wants(std::string_view path, bool folder) override { return select_(path, folder); }

private:
    const EntrySelector& select_;
};

}  // namespace

struct library::Reader::State {
    FileSystem* fs = &nativeFileSystem();  // what it reads through
    std::string name;                     // what failures name: the path, or "<memory>"
    File file;                            // a regular file (a pipe's scratch copy), held from open to close
    std::vector<std::uint8_t> owned;      // the container, where the reader keeps it
    std::span<const std::uint8_t> bytes;  // the container in memory, owned or the caller's
    bool borrowed = false;                // bytes are the caller's
    // The caller's calls it reads at offsets (kelx_reader_open_source), made one at a
    // time whatever thread reads; once read front to back, they are done with.
    std::shared_ptr<ContainerInput> input;
    std::uint64_t size = 0;               // of the file, the bytes or what the calls give
    EntryIndex index;

    ContainerSource source() const
    {
        if (file.isOpen())
            return {nullptr, {}, file.handle(), name};
        if (input)
            return {nullptr, {}, noHandle, name, nullptr, input.get()};
        return {nullptr, bytes, noHandle, name};
    }
};

namespace {

// Keeps a container read from a pipe as the walk takes it, up to its top end record:
// in a scratch file where one can be had, else in memory. The caller hears after each
// buffer how much is kept, and may stop it there.
class PipeKeeper final : public StreamKeeper {
public:
    PipeKeeper(FileSystem& fs, const ProgressCallback& progress) : fs_(fs), progress_(progress) {}

    bool keep(std::span<const std::uint8_t> bytes) override
    {
        // Made once the pipe has shown a container's header.
        if (kept_ == 0)
            scratch_ = File(fs_, fs_.openScratch());
        if (!scratch_.isOpen()) {
            owned_.insert(owned_.end(), bytes.begin(), bytes.end());
        } else if (!scratch_.write(bytes.data(), bytes.size())) {
            // The scratch folder is what ran short (a full disk), not the pipe.
            failure_ = systemFailure(writeFailed, fs_.scratchFolder(), fs_);
            return false;
        }
        kept_ += bytes.size();
        if (progress_) {
            ProgressEvent event;
            event.kind = ProgressEvent::Kind::transfer;
            event.done = kept_;
            event.containerDone = kept_;
            progress_(event);
        }
        return true;
    }

    // Why keeping failed; success where it did not.
    const Outcome& failure() const { return failure_; }

    // Gives `state` what was kept, to read from now on.
    void handOver(library::Reader::State& state)
    {
        if (scratch_.isOpen()) {
            state.file = std::move(scratch_);
        } else {
            state.owned = std::move(owned_);
            state.bytes = state.owned;
        }
        state.size = kept_;
    }

private:
    FileSystem& fs_;
    File scratch_;
    const ProgressCallback& progress_;
    std::vector<std::uint8_t> owned_;
    std::uint64_t kept_ = 0;
    Outcome failure_;
};

// The threads a command runs on, as asked or by default, chosen by measurement (see
// docs/development.md). Extraction writes files on one a core this process may use, up
// to 8: it gains all the way. Packing reads files ahead on up to 4, beyond which it gains
// little, the writer's thread being its bound, and on two cores or fewer on none
// beside the writer. The Windows program keeps to one: its file
// calls go through paths, which the walk's folder handles keep in place only for the
// walk itself.
// More than a caller may ask for (KELX_MAX_THREADS, the program's own bound) are
// taken as that many: a thousand threads for a few hundred files only cost memory.
unsigned extractThreads(const FileSystem& fs, unsigned asked)
{
    if (asked)
        return std::min(asked, unsigned{KELX_MAX_THREADS});
    if (fs.nameRules() == NameRules::windows)
        return 1;
    return std::min(usableCores(), 8u);
}

unsigned packThreads(const FileSystem& fs, unsigned asked)
{
    if (asked)
        return std::min(asked, unsigned{KELX_MAX_THREADS});
    if (fs.nameRules() == NameRules::windows)
        return 1;
    const unsigned cores = usableCores();
    return cores <= 2 ? 1 : std::min(cores, 4u);
}

// Lists `source` without making anything on disk, telling `sink` of each entry, with
// a failure noted as the program reports it; where `checkHeader`, a header that
// disagrees with the records is a failure too. `walked` is what the walk itself came
// to, and `summary` what it found. `waits`, where given, hears that a read of a pipe
// waits for its writer, the one event a listing tells, and may stop it there.
Outcome listNoted(FileSystem& fs, const ContainerSource& source, const std::string& name, ListingSink& sink,
                  bool checkHeader, ResultCode& walked, WalkSummary& summary, std::span<std::uint8_t> buffer = {},
                  const ProgressCallback& waits = {})
{
    CallbackSink noted(waits, {}, '/');
    Progress progress(noted);
    summary.progress = &progress;
    bool agrees = false;
    clearSystemError();
    walked = readListing(source, noFolder, fs, sink, summary, agrees, buffer);
    ResultCode code = walked;
    if (code >= 0 && checkHeader && !agrees)
        code = containerFailed(summary, corrupted, headerDisagreement(summary));
    summary.progress = nullptr;  // it ends here
    return outcomeOf(code, name, noted);
}

Outcome failure(ResultCode code, std::string path, std::string reason = {})
{
    Outcome outcome;
    outcome.code = code;
    outcome.path = std::move(path);
    outcome.systemMessage = std::move(reason);
    return outcome;
}

// Makes the folders above `folder` that are missing, as a caller of extractAll would
// expect; the walk makes `folder` itself.
void makeFoldersAbove(FileSystem& fs, const std::string& folder)
{
    const char separator = fs.separator();
    std::string prefix;
    for (std::size_t at = findSeparator(folder, 0, separator); at != std::string::npos;
         at = findSeparator(folder, at + 1, separator)) {
        if (at == 0)
            continue;
        prefix.assign(folder, 0, at);
        if (!prefix.empty() && prefix.back() != ':')
            (void)fs.makeFolder(prefix.c_str());
    }
}

}  // namespace

// Reads the listing of the container `state` holds, seeking over contents; the reader
// takes it on success, and is left closed otherwise, unless `keepRead` and an entry
// was read before the failure: then it holds those.
Outcome library::Reader::load(std::shared_ptr<State> state, bool keepRead)
{
    state_.reset();
    ResultCode walked = ok;
    WalkSummary summary;
    Outcome outcome = listNoted(*state->fs, state->source(), state->name, state->index, false, walked, summary);
    if (!outcome && !(keepRead && state->index.size() > 0))
        return outcome;
    state->index.seal();
    state_ = std::move(state);
    return outcome;
}

// Reads the listing of the container that comes through the pipe `state->file`, or
// the caller's calls `state->input` read front to back, which cannot be read twice:
// once, judged by its header before more is taken, and as far as its top end record,
// not to the pipe's end. What it brings up to there is kept, and every later read of
// the reader reads that copy.
Outcome library::Reader::keep(std::shared_ptr<State> state, const ProgressCallback& progress)
{
    state_.reset();
    FileSystem& fs = *state->fs;
    const File pipe = std::move(state->file);
    const std::shared_ptr<ContainerInput> calls = std::move(state->input);
    PipeKeeper keeper(fs, progress);
    ContainerSource source{nullptr, {}, pipe.handle(), state->name, &keeper, calls.get()};
    ResultCode walked = ok;
    WalkSummary summary;
    Outcome outcome = listNoted(fs, source, state->name, state->index, false, walked, summary, {}, progress);
    if (!keeper.failure())
        return keeper.failure();
    if (!outcome)
        return outcome;
    keeper.handOver(*state);
    state->index.seal();
    state_ = std::move(state);
    return outcome;
}

Outcome library::Reader::open(FileSystem& fs, const std::string& path, const ProgressCallback& progress)
{
    return openPath(fs, path, &progress);
}

Outcome library::Reader::openPartial(FileSystem& fs, const std::string& path) { return openPath(fs, path, nullptr); }

Outcome library::Reader::openPath(FileSystem& fs, const std::string& path, const ProgressCallback* progress)
{
    return guarded([&] {
        state_.reset();
        auto state = std::make_shared<State>();
        state->fs = &fs;
        state->name = path;
        const bool partial = progress == nullptr;
        clearSystemError();
        // An ordinary open: a container may come through a FIFO whose writer is not
        // there yet.
        state->file = File(fs, fs.openRead(path.c_str(), partial ? OpenMode::guard : OpenMode::wait));
        if (!state->file.isOpen())
            return systemFailure(readFailed, path, fs);
        FileInfo info;
        const bool described = fs.describe(state->file.handle(), info);
        if (described && info.kind == EntryKind::file) {
            state->size = info.size;
            return load(std::move(state), partial);
        }
        // A FIFO, /dev/stdin, <(...): read once, as a descriptor is. What is read once
        // cannot be read again for what it held before its failure.
        if (!partial)
            return keep(std::move(state), *progress);
        if (!described)
            return systemFailure(readFailed, path, fs);
        return failure(readFailed, path, "not a regular file");
    });
}

Outcome library::Reader::openBytes(std::vector<std::uint8_t> bytes)
{
    return guarded([&] {
        state_.reset();
        auto state = std::make_shared<State>();
        state->name = "<memory>";
        state->owned = std::move(bytes);
        state->bytes = state->owned;
        state->size = state->bytes.size();
        return load(std::move(state));
    });
}

Outcome library::Reader::openView(std::span<const std::uint8_t> bytes)
{
    return guarded([&] {
        state_.reset();
        auto state = std::make_shared<State>();
        state->name = "<memory>";
        state->bytes = bytes;
        state->borrowed = true;
        state->size = bytes.size();
        return load(std::move(state));
    });
}

Outcome library::Reader::openInput(std::shared_ptr<ContainerInput> input, const std::string& name,
                                   const ProgressCallback& progress)
{
    auto state = std::make_shared<State>();
    state->name = name;
    state->input = std::move(input);
    if (!state->input->atOffsets())
        return keep(std::move(state), progress);
    state->size = state->input->length();
    return load(std::move(state));
}

Outcome library::Reader::openHandle(std::intptr_t handle, const std::string& name, const ProgressCallback& progress)
{
    return guarded([&] {
        state_.reset();
        auto state = std::make_shared<State>();
        state->name = name;
        FileSystem& fs = nativeFileSystem();
        clearSystemError();
        state->file = File(fs, fs.duplicate(handle));
        FileInfo info;
        if (!state->file.isOpen() || !fs.describe(state->file.handle(), info))
            return systemFailure(readFailed, name, fs);
        if (info.kind != EntryKind::file)
            return keep(std::move(state), progress);
        state->size = info.size;
        return load(std::move(state));
    });
}

std::size_t library::Reader::entryCount() const { return state_ ? state_->index.size() : 0; }

std::optional<ArchiveEntry> library::Reader::entry(std::size_t index) const
{
    if (!state_ || index >= state_->index.size())
        return std::nullopt;
    return state_->index.at(index);
}

bool library::Reader::stat(std::size_t index, ArchiveEntry& figures) const
{
    if (!state_ || index >= state_->index.size())
        return false;
    state_->index.figures(index, figures);
    return true;
}

Outcome library::Reader::file(std::size_t index, ArchiveEntry& figures) const
{
    if (!stat(index, figures)) {
        return failure(badArgument, state_ ? state_->name : std::string(),
                       "no entry " + std::to_string(index) + ": the container holds " + std::to_string(entryCount()));
    }
    if (figures.folder)
        return failure(readFailed, state_->index.at(index).path, std::string(folderNotFile));
    return {};
}

std::optional<std::size_t> library::Reader::indexOf(std::string_view path) const
{
    return state_ ? state_->index.find(path) : std::nullopt;
}

const std::string& library::Reader::nameOf(const State& state) { return state.name; }

bool library::Reader::borrows(const State& state) { return state.borrowed || state.input; }

bool library::Reader::holds(const State& state, std::uint64_t offset, std::uint64_t size)
{
    return offset <= state.size && size <= state.size - offset;
}

Outcome library::Reader::readRange(const State& state, std::uint64_t offset, std::span<std::uint8_t> into)
{
    if (!holds(state, offset, into.size()))
        return failure(readFailed, state.name);
    if (state.file.isOpen()) {
        clearSystemError();
        // At an offset: the position is shared by no one, so threads may read at once.
        if (state.fs->readAt(state.file.handle(), offset, into.data(), into.size()) != into.size())
            return systemFailure(readFailed, state.name, *state.fs);
        return {};
    }
    if (state.input) {
        if (state.input->readAt(offset, into.data(), into.size()) != into.size())
            return failure(readFailed, state.name, state.input->failure());
        return {};
    }
    std::copy_n(state.bytes.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
    return {};
}

Outcome library::Reader::verify() const
{
    return guarded([&] {
        if (!state_)
            return failure(readFailed, {});
        NoEntries entries;
        ResultCode walked = ok;
        WalkSummary summary;
        return listNoted(*state_->fs, state_->source(), state_->name, entries, true, walked, summary);
    });
}

Outcome library::Reader::extract(const std::string& folder, const EntrySelector& select,
                                 const ProgressCallback& progress, unsigned threads) const
{
    return guarded([&] {
        if (!state_)
            return failure(readFailed, {});
        FileSystem& fs = *state_->fs;
        CallbackSink sink(progress, folder, fs.separator());
        Progress announcer(sink);
        Selection selection(select);
        clearSystemError();
        makeFoldersAbove(fs, folder);
        const ResultCode code = unpackContainer(state_->source(), folder, fs, announcer, select ? &selection : nullptr,
                                                {}, extractThreads(fs, threads));
        return outcomeOf(code, state_->name, sink);
    });
}

Outcome library::extractContainer(FileSystem& fs, const std::string& container, const std::string& folder,
                                  const ProgressCallback& progress, bool makeParents, unsigned threads,
                                  std::span<std::uint8_t> buffer)
{
    return guarded([&] {
        CallbackSink sink(progress, folder, fs.separator());
        Progress announcer(sink);
        clearSystemError();
        if (makeParents)
            makeFoldersAbove(fs, folder);
        const ResultCode code = unpackContainer({container.c_str(), {}, noHandle, {}}, folder, fs, announcer, nullptr,
                                                buffer, extractThreads(fs, threads));
        return outcomeOf(code, container, sink);
    });
}

Outcome library::listContainer(FileSystem& fs, const std::string& container,
                               const std::function<void(const ArchiveEntry&)>& entry, ContainerSummary& summary,
                               std::span<std::uint8_t> buffer)
{
    return guarded([&] {
        Teller teller(entry);
        ResultCode walked = ok;
        WalkSummary found;
        Outcome outcome = listNoted(fs, {container.c_str(), {}, noHandle, {}}, container, teller, true, walked, found,
                                    buffer);
        summary = {walked >= 0, found.records, found.header.entryCount, found.header.iconSysOffset,
                   found.header.iconOffset};
        return outcome;
    });
}

Outcome library::createContainer(FileSystem& fs, const std::string& folder, const std::string& container,
                                 const ProgressCallback& progress, unsigned threads, std::span<std::uint8_t> buffer)
{
    return guarded([&] {
        CallbackSink sink(progress, folder, fs.separator());
        Progress announcer(sink);
        clearSystemError();
        const ResultCode code = packTree(folder, container, fs, announcer, buffer, packThreads(fs, threads));
        return outcomeOf(code, container, sink);
    });
}

}  // namespace kelx
