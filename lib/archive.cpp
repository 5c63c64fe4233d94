// Reading, extracting and packing for library callers, over the same walks the
// program runs.
#include <algorithm>
#include <fstream>
#include <new>

#include "container/list.h"
#include "container/pack.h"
#include "container/unpack.h"
#include "kelx/kelx.h"
#include "lib/outcome.h"

namespace kelx {
namespace {

using library::CallbackSink;
using library::guarded;
using library::outcomeOf;
using library::Side;

// The walks' top folder when nothing is made on disk: only paths below it are kept.
constexpr std::string_view noFolder = ".";

// Collects the entries of a listing, with "/" between components.
class Collector final : public ListingSink {
public:
    Collector(std::vector<ArchiveEntry>& entries, char separator) : entries_(entries), separator_(separator) {}

    void entry(const ListingEntry& listed) override
    {
        ArchiveEntry& entry = entries_.emplace_back();
        entry.path.assign(listed.path);
        std::replace(entry.path.begin(), entry.path.end(), separator_, '/');
        entry.folder = listed.folder;
        entry.size = listed.size;
        entry.dataOffset = listed.dataOffset;
    }

private:
    std::vector<ArchiveEntry>& entries_;
    char separator_;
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
    std::string path;                 // where it was opened from, empty for bytes
    std::vector<std::uint8_t> bytes;  // the container, when held in memory
    std::vector<ArchiveEntry> entries;

    ContainerSource source() const
    {
        if (path.empty())
            return {nullptr, bytes};
        return {path.c_str(), {}};
    }
    const std::string& name() const
    {
        static const std::string inMemory = "<memory>";
        return path.empty() ? inMemory : path;
    }
};

ArchiveReader::ArchiveReader() = default;
ArchiveReader::~ArchiveReader() = default;
ArchiveReader::ArchiveReader(ArchiveReader&&) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&&) noexcept = default;

namespace {

// Reads the listing of the container `state` holds; the reader takes it on success.
Outcome load(std::unique_ptr<ArchiveReader::State>& into, std::unique_ptr<ArchiveReader::State> state)
{
    into.reset();
    FileSystem& fs = nativeFileSystem();
    Collector collector(state->entries, fs.separator());
    WalkSummary summary;
    bool agrees = false;
    clearSystemError();
    const ResultCode code = listContainer(state->source(), noFolder, fs, collector, summary, agrees);
    Outcome outcome = outcomeOf(code, Side::readsContainer, state->name(), {});
    if (code >= 0)
        into = std::move(state);
    return outcome;
}

}  // namespace

Outcome ArchiveReader::open(const std::string& path)
{
    return guarded([&] {
        auto state = std::make_unique<State>();
        state->path = path;
        return load(state_, std::move(state));
    });
}

Outcome ArchiveReader::open(std::vector<std::uint8_t> bytes)
{
    return guarded([&] {
        auto state = std::make_unique<State>();
        state->bytes = std::move(bytes);
        return load(state_, std::move(state));
    });
}

const std::vector<ArchiveEntry>& ArchiveReader::entries() const
{
    static const std::vector<ArchiveEntry> none;
    return state_ ? state_->entries : none;
}

const ArchiveEntry* ArchiveReader::find(std::string_view path) const
{
    for (const ArchiveEntry& entry : entries()) {
        if (entry.path == path)
            return &entry;
    }
    return nullptr;
}

Outcome ArchiveReader::read(const ArchiveEntry& entry, std::vector<std::uint8_t>& contents) const
{
    return guarded([&] {
        Outcome outcome;
        if (!state_ || entry.folder) {
            outcome.code = readFailed;
            outcome.path = entry.path;
            return outcome;
        }
        contents.resize(entry.size);
        if (state_->path.empty()) {
            if (entry.dataOffset + entry.size > state_->bytes.size()) {
                outcome.code = readFailed;
            } else {
                std::copy_n(state_->bytes.begin() + static_cast<std::ptrdiff_t>(entry.dataOffset), entry.size,
                            contents.begin());
            }
        } else {
            // One file's contents: a seek, not a walk through everything before them.
            std::ifstream in(state_->path, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(entry.dataOffset));
            if (!in.read(reinterpret_cast<char*>(contents.data()), static_cast<std::streamsize>(entry.size)))
                outcome.code = readFailed;
        }
        if (outcome.code < 0) {
            contents.clear();
            outcome.path = state_->name();
        }
        return outcome;
    });
}

Outcome ArchiveReader::verify() const
{
    return guarded([&] {
        Outcome outcome;
        if (!state_) {
            outcome.code = readFailed;
            return outcome;
        }
        NoEntries none;
        WalkSummary summary;
        bool agrees = false;
        clearSystemError();
        ResultCode code = listContainer(state_->source(), noFolder, nativeFileSystem(), none, summary, agrees);
        if (code >= 0 && !agrees)
            code = corrupted;
        return outcomeOf(code, Side::readsContainer, state_->name(), {});
    });
}

Outcome ArchiveReader::extractAll(const std::string& folder, const ProgressCallback& progress) const
{
    return extract(folder, {}, progress);
}

Outcome ArchiveReader::extract(const std::string& folder, const EntrySelector& select,
                               const ProgressCallback& progress) const
{
    return guarded([&] {
        Outcome outcome;
        if (!state_) {
            outcome.code = readFailed;
            return outcome;
        }
        FileSystem& fs = nativeFileSystem();
        CallbackSink sink(progress);
        Progress announcer(sink, fs.nameRules());
        Selection selection(select);
        clearSystemError();
        const ResultCode code =
            unpackContainer(state_->source(), folder, fs, announcer, select ? &selection : nullptr);
        return outcomeOf(code, Side::readsContainer, state_->name(), sink.lastEntry());
    });
}

Outcome createContainer(const std::string& folder, const std::string& container, const ProgressCallback& progress)
{
    return guarded([&] {
        FileSystem& fs = nativeFileSystem();
        CallbackSink sink(progress);
        Progress announcer(sink, fs.nameRules());
        clearSystemError();
        const ResultCode code = packTree(folder, container, fs, announcer);
        return outcomeOf(code, Side::writesContainer, container, sink.lastEntry());
    });
}

}  // namespace kelx
