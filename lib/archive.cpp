// Reading, extracting and packing for library callers, over the same walks the
// program runs.
#include <algorithm>
#include <memory>
#include <optional>
#include <atomic>
#include <unordered_map>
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
void assignEntry(ArchiveEntry& entry, const ListingEntry& listed, char separator)
{
    entry.path.assign(listed.path);
    std::replace(entry.path.begin(), entry.path.end(), separator, '/');
    entry.folder = listed.folder;
    entry.size = listed.size;
    entry.dataOffset = listed.dataOffset;
}

// The entries of an open container, each as its name and the folder that holds it:
// well under 100 bytes an entry however deep the paths, which are built when asked.
class EntryIndex final : public ListingSink {
public:
    static constexpr std::size_t top = ~std::size_t{0};

    void entry(const ListingEntry& listed) override
    {
        folders_.resize(listed.depth);
        const std::size_t parent = listed.depth ? folders_[listed.depth - 1] : top;
        if (listed.folder)
            folders_.push_back(items_.size());
        items_.push_back({listed.dataOffset, parent, names_.size(), listed.size,
                          static_cast<std::uint8_t>(listed.name.size()), listed.folder});
        names_.append(listed.name);
    }

    // Makes the table that find() looks names up in, once every entry is in.
    void seal()
    {
        folders_ = {};
        std::size_t slots = 16;
        while (slots < 2 * items_.size())
            slots *= 2;
        table_.assign(slots, 0);
        for (std::size_t i = 0; i < items_.size(); ++i) {
            std::size_t at = slotOf(items_[i].parent, nameOf(items_[i]));
            while (table_[at])
                at = (at + 1) & (table_.size() - 1);
            table_[at] = i + 1;
        }
    }

    std::size_t size() const { return items_.size(); }

    // The entry at `index`, its path built now.
    ArchiveEntry at(std::size_t index) const
    {
        const Indexed& item = items_[index];
        ArchiveEntry entry;
        std::size_t length = 0;
        for (std::size_t i = index; i != top; i = items_[i].parent)
            length += items_[i].nameLength + 1u;
        entry.path.resize(length - 1);
        std::size_t end = length - 1;
        for (std::size_t i = index; i != top; i = items_[i].parent) {
            const std::string_view name = nameOf(items_[i]);
            end -= name.size();
            std::copy(name.begin(), name.end(), entry.path.begin() + static_cast<std::ptrdiff_t>(end));
            if (end)
                entry.path[--end] = '/';
        }
        entry.folder = item.folder;
        entry.size = item.size;
        entry.dataOffset = item.dataOffset;
        return entry;
    }

    // The index of the entry at `path` ("/"-separated), or none.
    std::optional<std::size_t> find(std::string_view path) const
    {
        if (items_.empty() || path.empty())
            return std::nullopt;
        std::size_t parent = top;
        for (;;) {
            const std::size_t slash = path.find('/');
            const std::string_view name = path.substr(0, slash);
            std::optional<std::size_t> found;
            for (std::size_t at = slotOf(parent, name); table_[at]; at = (at + 1) & (table_.size() - 1)) {
                const std::size_t i = table_[at] - 1;
                if (items_[i].parent == parent && nameOf(items_[i]) == name) {
                    found = i;
                    break;
                }
            }
            if (!found || slash == std::string_view::npos)
                return found;
            if (!items_[*found].folder)
                return std::nullopt;
            parent = *found;
            path.remove_prefix(slash + 1);
        }
    }

private:
    struct Indexed {
        std::uint64_t dataOffset;
        std::size_t parent;  // the index of the folder it stands in, or top
        std::size_t nameAt;  // into names_
        std::uint32_t size;
        std::uint8_t nameLength;
        bool folder;
    };

    std::string_view nameOf(const Indexed& item) const
    {
        return std::string_view(names_).substr(item.nameAt, item.nameLength);
    }
    // The names are anyone's, so they are hashed under the process's key.
    std::size_t slotOf(std::size_t parent, std::string_view name) const
    {
        const std::uint64_t mixed = keyedHash(name) ^ ((std::uint64_t{parent} + 1) * 0x9E3779B97F4A7C15u);
        return static_cast<std::size_t>(mixed ^ (mixed >> 29)) & (table_.size() - 1);
    }

    std::vector<Indexed> items_;
    std::string names_;
    std::vector<std::size_t> table_;     // index + 1 of an entry, or 0
    std::vector<std::size_t> folders_;  // while it is read: the folders the walk is inside
};

// Tells a caller of each entry as the walk reaches it.
class Teller final : public ListingSink {
public:
    Teller(const std::function<void(const ArchiveEntry&)>& tell, char separator) : tell_(tell), separator_(separator) {}

    void entry(const ListingEntry& listed) override
    {
        assignEntry(entry_, listed, separator_);
        if (tell_)
            tell_(entry_);
    }

private:
    const std::function<void(const ArchiveEntry&)>& tell_;
    char separator_;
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

struct ArchiveReader::State {
    FileSystem* fs = &nativeFileSystem();  // what it reads through
    std::string name;                     // what failures name: the path, or "<memory>"
    File file;                            // a regular file, held from open to close
    std::string reopen;                   // a pipe's path: each walk opens it anew
    std::vector<std::uint8_t> owned;      // the container, where the reader keeps it
    std::span<const std::uint8_t> bytes;  // the container in memory, owned or the caller's
    std::uint64_t size = 0;               // of the file or the bytes
    EntryIndex index;
    // Every entry with its path, made only when entries() is first asked for; and the
    // entries find() handed out, that their addresses may last. Several threads may
    // ask at once: the lock is a flag, as the 32-bit Windows toolchain has no mutex.
    std::atomic_flag busy;  // clear, as C++20 makes it
    std::vector<ArchiveEntry> listed;
    std::atomic<bool> isListed{false};
    std::unordered_map<std::size_t, std::unique_ptr<const ArchiveEntry>> found;

    // Holds `busy` for the life of the object.
    class Held {
    public:
        explicit Held(std::atomic_flag& flag) : flag_(flag)
        {
            while (flag_.test_and_set(std::memory_order_acquire)) {
            }
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { flag_.clear(std::memory_order_release); }

    private:
        std::atomic_flag& flag_;
    };

    ContainerSource source() const
    {
        if (file.isOpen())
            return {nullptr, {}, file.handle(), name};
        if (!reopen.empty())
            return {reopen.c_str(), {}, noHandle, name};
        return {nullptr, bytes, noHandle, name};
    }
};

ArchiveReader::ArchiveReader() = default;
ArchiveReader::~ArchiveReader() = default;
ArchiveReader::ArchiveReader(ArchiveReader&&) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&&) noexcept = default;

namespace {

// Runs `work`, which makes a text; memory exhaustion leaves it empty.
template <typename Work>
std::string guardedText(Work work)
{
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return {};
    }
}

// The threads a command runs on, as asked or by default, chosen by measurement (see
// docs/development.md). Extraction writes files on one a core this process may use, up
// to 8: it gains all the way. Packing reads files ahead on up to 4, beyond which the
// workers contend for the descriptor table and the folder locks and lose, and on two
// cores or fewer on none beside the writer. The Windows program keeps to one: its file
// calls go through paths, which the walk's folder handles keep in place only for the
// walk itself.
unsigned extractThreads(const FileSystem& fs, unsigned asked)
{
    if (asked)
        return asked;
    if (fs.nameRules() == NameRules::windows)
        return 1;
    return std::min(usableCores(), 8u);
}

unsigned packThreads(const FileSystem& fs, unsigned asked)
{
    if (asked)
        return asked;
    if (fs.nameRules() == NameRules::windows)
        return 1;
    const unsigned cores = usableCores();
    return cores <= 2 ? 1 : std::min(cores, 4u);
}

// Lists `source` without making anything on disk, telling `sink` of each entry, with
// a failure noted as the program reports it; where `checkHeader`, a header that
// disagrees with the records is a failure too. `walked` is what the walk itself came
// to, and `summary` what it found.
Outcome listNoted(FileSystem& fs, const ContainerSource& source, const std::string& name, ListingSink& sink,
                  bool checkHeader, ResultCode& walked, WalkSummary& summary, std::span<std::uint8_t> buffer = {})
{
    const ProgressCallback none;
    CallbackSink noted(none, {}, '/');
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

Outcome failure(ResultCode code, std::string path)
{
    Outcome outcome;
    outcome.code = code;
    outcome.path = std::move(path);
    return outcome;
}

// Makes the folders above `folder` that are missing, as a caller of extractAll would
// expect; the walk makes `folder` itself.
void makeFoldersAbove(FileSystem& fs, const std::string& folder)
{
    const char separator = fs.separator();
    std::string prefix;
    for (std::size_t at = 1; at < folder.size(); ++at) {
        if (folder[at] != separator && !(separator == '\\' && folder[at] == '/'))
            continue;
        prefix.assign(folder, 0, at);
        if (!prefix.empty() && prefix.back() != ':')
            (void)fs.makeFolder(prefix.c_str());
    }
}

}  // namespace

// Reads the listing of the container `state` holds, seeking over contents; the reader
// takes it on success.
Outcome ArchiveReader::load(std::unique_ptr<State> state)
{
    state_.reset();
    ResultCode walked = ok;
    WalkSummary summary;
    Outcome outcome = listNoted(*state->fs, state->source(), state->name, state->index, false, walked, summary);
    if (!outcome)
        return outcome;
    state->index.seal();
    state_ = std::move(state);
    return outcome;
}

Outcome ArchiveReader::open(const std::string& path)
{
    return library::Access::open(*this, nativeFileSystem(), path);
}

Outcome library::Access::open(ArchiveReader& reader, FileSystem& fs, const std::string& path)
{
    return guarded([&] {
        auto state = std::make_unique<ArchiveReader::State>();
        state->fs = &fs;
        state->name = path;
        clearSystemError();
        // An ordinary open: a container may come through a FIFO whose writer is not
        // there yet.
        state->file = File(fs, fs.openRead(path.c_str(), OpenMode::wait));
        if (!state->file.isOpen())
            return systemFailure(readFailed, path, fs);
        FileInfo info;
        if (fs.describe(state->file.handle(), info) && info.kind == EntryKind::file) {
            state->size = info.size;
            return reader.load(std::move(state));
        }
        // A pipe is read through once here; each later walk opens it anew.
        Outcome outcome = reader.load(std::move(state));
        if (outcome) {
            reader.state_->file.close();
            reader.state_->reopen = path;
        }
        return outcome;
    });
}

Outcome ArchiveReader::open(std::vector<std::uint8_t> bytes)
{
    return guarded([&] {
        auto state = std::make_unique<State>();
        state->name = "<memory>";
        state->owned = std::move(bytes);
        state->bytes = state->owned;
        state->size = state->bytes.size();
        return load(std::move(state));
    });
}

Outcome ArchiveReader::openView(std::span<const std::uint8_t> bytes)
{
    return guarded([&] {
        auto state = std::make_unique<State>();
        state->name = "<memory>";
        state->bytes = bytes;
        state->size = bytes.size();
        return load(std::move(state));
    });
}

Outcome ArchiveReader::openHandle(std::intptr_t handle, const std::string& name)
{
    return guarded([&] {
        auto state = std::make_unique<State>();
        state->name = name;
        FileSystem& fs = nativeFileSystem();
        clearSystemError();
        state->file = File(fs, fs.duplicate(handle));
        FileInfo info;
        if (!state->file.isOpen() || !fs.describe(state->file.handle(), info))
            return systemFailure(readFailed, name, fs);
        if (info.kind != EntryKind::file) {
            // A pipe cannot be read twice: what it holds is kept in memory.
            File pipe = std::move(state->file);
            std::uint8_t chunk[1 << 16];
            while (const std::size_t got = pipe.readSome(chunk, sizeof chunk))
                state->owned.insert(state->owned.end(), chunk, chunk + got);
            state->bytes = state->owned;
            info.size = state->owned.size();
        }
        state->size = info.size;
        return load(std::move(state));
    });
}

const std::vector<ArchiveEntry>& ArchiveReader::entries() const
{
    static const std::vector<ArchiveEntry> none;
    if (!state_)
        return none;
    State& state = *state_;
    if (state.isListed.load())
        return state.listed;
    const State::Held held(state.busy);
    if (state.isListed.load())
        return state.listed;
    try {
        state.listed.reserve(state.index.size());
        for (std::size_t i = 0; i < state.index.size(); ++i)
            state.listed.push_back(state.index.at(i));
    } catch (const std::bad_alloc&) {
        state.listed = {};
        return none;
    }
    state.isListed.store(true);
    return state.listed;
}

std::size_t ArchiveReader::entryCount() const { return state_ ? state_->index.size() : 0; }

ArchiveEntry ArchiveReader::entry(std::size_t index) const
{
    if (!state_ || index >= state_->index.size())
        return {};
    try {
        return state_->index.at(index);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::optional<std::size_t> ArchiveReader::indexOf(std::string_view path) const
{
    return state_ ? state_->index.find(path) : std::nullopt;
}

const ArchiveEntry* ArchiveReader::find(std::string_view path) const
{
    if (!state_)
        return nullptr;
    State& state = *state_;
    const std::optional<std::size_t> index = state.index.find(path);
    if (!index)
        return nullptr;
    if (state.isListed.load())
        return &state.listed[*index];
    try {
        const State::Held held(state.busy);
        std::unique_ptr<const ArchiveEntry>& kept = state.found[*index];
        if (!kept)
            kept = std::make_unique<const ArchiveEntry>(state.index.at(*index));
        return kept.get();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

Outcome ArchiveReader::readRange(std::uint64_t offset, std::span<std::uint8_t> into) const
{
    const std::uint64_t n = state_->size;
    if (offset > n || into.size() > n - offset)
        return failure(readFailed, state_->name);
    if (state_->file.isOpen()) {
        clearSystemError();
        // At an offset: the position is shared by no one, so threads may read at once.
        if (state_->fs->readAt(state_->file.handle(), offset, into.data(), into.size()) != into.size())
            return systemFailure(readFailed, state_->name, *state_->fs);
        return {};
    }
    if (!state_->reopen.empty())
        return failure(readFailed, state_->name);  // a pipe's contents went with the walk
    std::copy_n(state_->bytes.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
    return {};
}

Outcome ArchiveReader::read(const ArchiveEntry& entry, std::vector<std::uint8_t>& contents) const
{
    return guarded([&] {
        if (!state_ || entry.folder)
            return failure(readFailed, entry.path);
        contents.resize(entry.size);
        Outcome outcome = readRange(entry.dataOffset, contents);
        if (!outcome)
            contents.clear();
        return outcome;
    });
}

Outcome ArchiveReader::openEntry(const ArchiveEntry& entry, EntryStream& stream) const
{
    stream = EntryStream();
    if (!state_ || entry.folder)
        return failure(readFailed, entry.path);
    const std::uint64_t n = state_->size;
    if (entry.dataOffset > n || entry.size > n - entry.dataOffset)
        return failure(readFailed, state_->name);
    stream.reader_ = this;
    stream.offset_ = entry.dataOffset;
    stream.size_ = entry.size;
    return {};
}

Outcome EntryStream::read(std::span<std::uint8_t> into, std::size_t& count)
{
    count = 0;
    if (!reader_)
        return failure(readFailed, {});
    if (position_ >= size_)
        return {};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size_ - position_));
    Outcome outcome = reader_->readRange(offset_ + position_, into.first(n));
    if (outcome) {
        count = n;
        position_ += n;
    }
    return outcome;
}

Outcome ArchiveReader::verify() const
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

Outcome ArchiveReader::extractAll(const std::string& folder, const ProgressCallback& progress, unsigned threads) const
{
    return extract(folder, {}, progress, threads);
}

Outcome ArchiveReader::extract(const std::string& folder, const EntrySelector& select,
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

std::string containerNamedBy(std::string_view argument)
{
    return guardedText([&] { return archiveFileName(argument, nativeFileSystem().separator()); });
}

std::string folderNamedBy(std::string_view argument)
{
    return guardedText([&] { return folderPathFor(argument, nativeFileSystem().separator()); });
}

char pathSeparator() { return nativeFileSystem().separator(); }

std::string displayable(std::string_view path)
{
    return guardedText([&] {
        std::string shown;
        appendDisplayable(shown, path, nativeFileSystem().nameRules());
        return shown;
    });
}

Outcome extractContainer(const std::string& container, const std::string& folder, const ProgressCallback& progress,
                         bool makeParents, unsigned threads)
{
    return library::extractContainer(nativeFileSystem(), container, folder, progress, makeParents, threads);
}

Outcome listContainer(const std::string& container, const std::function<void(const ArchiveEntry&)>& entry,
                      ContainerSummary& summary)
{
    return library::listContainer(nativeFileSystem(), container, entry, summary);
}

Outcome createContainer(const std::string& folder, const std::string& container, const ProgressCallback& progress)
{
    return createContainer(folder, container, progress, 0);
}

Outcome createContainer(const std::string& folder, const std::string& container, const ProgressCallback& progress,
                        unsigned threads)
{
    return library::createContainer(nativeFileSystem(), folder, container, progress, threads);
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
        Teller teller(entry, fs.separator());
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
