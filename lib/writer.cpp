// A container made from entries added one by one: they are kept as a tree until
// finish(), which writes it depth first in the order the entries were added.
#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <unordered_map>

#include "container/format.h"
#include "container/names.h"
#include "container/io.h"
#include "container/pack.h"
#include "container/packwriter.h"
#include "kelx/kelx.h"
#include "lib/internal.h"
#include "lib/outcome.h"

namespace kelx {
namespace {

using library::CallbackSink;
using library::guarded;
using library::outcomeOf;
using library::systemFailure;

struct Node {
    std::string name;
    bool folder = false;
    std::size_t parent = 0;              // the top's is itself
    std::size_t hash = 0;                // what it is found by (State::named)
    std::vector<std::uint8_t> contents;  // a file given as bytes
    std::string source;                  // a file read from disk, when not empty
    library::Reader::Held from;          // a file that is another container's entry, when set
    std::uint64_t fromOffset = 0;        // where its contents begin there
    std::uint32_t fromSize = 0;
    // A file the caller handed over a part at a time, kept in the writer's spool from
    // `spooledAt`, or one `read` reads when the container is written: `size` bytes.
    bool spooled = false;
    std::uint64_t spooledAt = 0;
    library::Writer::MemberReader read;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> head;      // what was read of it already, for the icon.sys image
    std::vector<std::size_t> children;   // indices into the node table, in the order added

    static Node named(std::string name, bool folder, std::size_t parent)
    {
        Node node;
        node.name = std::move(name);
        node.folder = folder;
        node.parent = parent;
        return node;
    }
};

// A node's hash is already keyed: the table takes it as it is.
struct AsItIs {
    std::size_t operator()(std::size_t hash) const { return hash; }
};

Outcome failure(ResultCode code, std::string_view path, std::string_view why = {}, int systemCode = 0)
{
    Outcome outcome;
    outcome.code = code;
    outcome.path.assign(path);
    outcome.systemMessage.assign(why);
    outcome.systemCode = systemCode;
    return outcome;
}

}  // namespace

struct library::Writer::State {
    explicit State(FileSystem& on) : fs(on), rules(on.nameRules()) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // A name taken and never filled is given back: it held nothing before.
    ~State()
    {
        if (takenId.known && !filled)
            fs.giveNameBack(container.c_str(), takenId);
    }

    FileSystem& fs;
    NameRules rules;
    std::string container;  // its path, or what a sink is called
    // The empty file a writer opened new made at the name, held open until just
    // before the container replaces it, so that no other file can take its identity
    // meanwhile; and whether the container did.
    File taken;
    FileIdentity takenId;
    bool filled = false;
    std::unique_ptr<ContainerSink> sink;  // where it is written, where that is no file at `container`
    FileIdentity sinkId;                  // the sink's, where it is a file
    std::vector<Node> nodes{Node::named({}, true, 0)};  // the top folder first
    // Files handed over a part at a time wait here until the container is written: a
    // scratch file, or memory where none can be had. Each has its run of it.
    File spool;
    std::vector<std::uint8_t> spoolBytes;
    std::uint64_t spooled = 0;
    bool spoolOpened = false;
    // The file being handed over, from beginFile to endFile: its node, how many nodes
    // stood before it, and how much of it has come.
    std::optional<std::size_t> writing;
    std::size_t writingFrom = 0;
    std::uint64_t written = 0;
    // Every node but the top by the hash of its folder and of its name's key
    // (assignListingKey), under which two names of a folder are one: so finding a
    // folder's child costs one lookup however many children it has.
    std::unordered_multimap<std::size_t, std::size_t, AsItIs> named;
    std::string key;      // the key of the name being looked up
    std::string heldKey;  // the key of a name the table holds
    std::string problem;  // why the last name was refused, in the program's words

    // The file the container leaves out, whichever way it is added: the one it
    // replaces, or the file its sink writes.
    FileIdentity leftOut() const { return sink ? sinkId : fileAt(fs, container); }

    // Takes the next part of the file being handed over, in the spool.
    bool keep(std::span<const std::uint8_t> bytes)
    {
        if (!spoolOpened) {
            spoolOpened = true;
            spool = File(fs, fs.openScratch());
        }
        if (!spool.isOpen())
            spoolBytes.insert(spoolBytes.end(), bytes.begin(), bytes.end());
        else if (!spool.write(bytes.data(), bytes.size()))
            return false;
        spooled += bytes.size();
        return true;
    }
    // Reads back what the spool took at `at`.
    bool spooledBytes(std::uint64_t at, std::span<std::uint8_t> into) const
    {
        if (!spool.isOpen()) {
            if (at > spoolBytes.size() || into.size() > spoolBytes.size() - at)
                return false;
            std::copy_n(spoolBytes.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
            return true;
        }
        return fs.readAt(spool.handle(), at, into.data(), into.size()) == into.size();
    }

    // Refuses with `why`.
    ResultCode refuse(std::string_view why)
    {
        problem.assign(why);
        return badName;
    }
    // Whether `name` can be stored, noting why not.
    bool nameable(std::string_view name)
    {
        problem = nameProblem(name, rules);
        return problem.empty();
    }

    // Whether every component of `path` can be a stored name. Checked before anything
    // is added, so a refused path adds no folder on its way.
    bool storable(std::string_view path)
    {
        for (;;) {
            const std::size_t slash = path.find('/');
            const std::string_view name = path.substr(0, slash);
            if (!nameable(name))
                return false;
            if (slash == std::string_view::npos)
                return true;
            path = path.substr(slash + 1);
        }
    }

    // The node of the folder `path` ("" for the top), made as needed; badName where a
    // component cannot be a name or a file holds it.
    ResultCode folderAt(std::string_view path, std::size_t& at)
    {
        at = 0;
        if (!path.empty() && !storable(path))
            return badName;
        while (!path.empty()) {
            const std::size_t slash = path.find('/');
            const std::string_view name = path.substr(0, slash);
            path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
            std::size_t child = 0;
            if (ResultCode r = childOf(at, name, true, child); r < 0)
                return r;
            at = child;
        }
        return ok;
    }

    // The child `name` of folder `parent`, added when missing. A folder named again is
    // the same folder; any other name its folder holds already is refused, and so,
    // under the Windows rules, is one that differs from it only in case: the reader
    // would refuse the container.
    ResultCode childOf(std::size_t parent, std::string_view name, bool folder, std::size_t& child)
    {
        if (!nameable(name))
            return badName;
        assignListingKey(key, name, rules);
        // The key's hash is keyed, so the folder's index may be mixed in plainly.
        const std::size_t hash = keyedHash(key) ^ parent * static_cast<std::size_t>(0x9E3779B97F4A7C15);
        const auto [first, last] = named.equal_range(hash);
        for (auto at = first; at != last; ++at) {
            const Node& held = nodes[at->second];
            if (held.parent != parent)
                continue;
            assignListingKey(heldKey, held.name, rules);
            if (heldKey != key)
                continue;
            if (held.name != name)
                return refuse(caseTwin);
            if (!folder || !held.folder)
                return refuse(held.folder ? "a repeated name: a folder holds it" : "a repeated name");
            child = at->second;
            return ok;
        }
        child = nodes.size();
        nodes.push_back(Node::named(std::string(name), folder, parent));
        nodes.back().hash = hash;
        named.emplace(hash, child);
        nodes[parent].children.push_back(child);
        return ok;
    }

    // Forgets every node added since the table held `count`: nodes are only ever
    // appended, each after its parent, so those are the table's tail and the tails
    // of their parents' lists. Allocates nothing, so it serves where memory ran out.
    void rollBack(std::size_t count)
    {
        for (std::size_t index = nodes.size(); index-- > count;) {
            const Node& node = nodes[index];
            std::vector<std::size_t>& siblings = nodes[node.parent].children;
            if (!siblings.empty() && siblings.back() == index)
                siblings.pop_back();
            const auto [first, last] = named.equal_range(node.hash);
            const auto held = std::find_if(first, last, [&](const auto& entry) { return entry.second == index; });
            if (held != last)
                named.erase(held);
        }
        nodes.resize(count);
    }

    // Runs `add`, which adds entries to the table; where it fails, or memory runs out
    // on its way, the table is left as it was.
    template <typename Add>
    Outcome adding(Add add)
    {
        const std::size_t count = nodes.size();
        try {
            Outcome outcome = add();
            if (!outcome)
                rollBack(count);
            return outcome;
        } catch (const std::bad_alloc&) {
            rollBack(count);
            throw;
        }
    }

    ResultCode addFile(std::string_view path, std::size_t& node)
    {
        if (!storable(path))
            return badName;
        const std::size_t slash = path.rfind('/');
        std::size_t parent = 0;
        if (slash != std::string_view::npos) {
            if (ResultCode r = folderAt(path.substr(0, slash), parent); r < 0)
                return r;
        }
        return childOf(parent, slash == std::string_view::npos ? path : path.substr(slash + 1), false, node);
    }

    // Where the packing walk of a tree from disk puts what it finds: nodes below the
    // one the tree is added as, each file to be read by its path on disk when the
    // container is written.
    class Tree final : public PackTarget {
    public:
        Tree(State& state, std::size_t top, const FileIdentity& replaced, Progress& progress)
            : state_(state), open_{top}, replaced_(replaced), progress_(progress)
        {
        }

        bool isContainer(const FileIdentity& id) const override { return id.sameAs(replaced_); }
        ResultCode folder(std::string_view name, const std::string& path) override
        {
            std::size_t child = 0;
            if (ResultCode r = state_.childOf(open_.back(), name, true, child); r < 0)
                return progress_.fail(r, path, state_.problem);
            open_.push_back(child);
            return ok;
        }
        ResultCode file(std::string_view name, const std::string& path, ListedFile&) override
        {
            progress_.file(path, 0);  // measured when the container is written
            std::size_t child = 0;
            if (ResultCode r = state_.childOf(open_.back(), name, false, child); r < 0)
                return progress_.fail(r, path, state_.problem);
            state_.nodes[child].source = path;
            return ok;
        }
        ResultCode end() override
        {
            open_.pop_back();
            return ok;
        }

    private:
        State& state_;
        std::vector<std::size_t> open_;  // the folders being added to, innermost last
        FileIdentity replaced_;
        Progress& progress_;
    };
};

namespace {

// Visits the tree below the node `at` depth first, each folder's entries in the order
// they were added: `visit.folder(node, path)` before a folder's entries and
// `visit.end()` after them (the top's too), `visit.file(node, path)` for each file;
// `path` is the entry's below the top. Stops at the first failure.
template <typename Visit>
ResultCode walkNodes(const std::vector<Node>& nodes, std::size_t at, std::string& path, Visit& visit)
{
    const std::size_t base = path.size();
    for (std::size_t index : nodes[at].children) {
        const Node& node = nodes[index];
        path.resize(base);
        if (base)
            path += '/';
        path += node.name;
        ResultCode r = ok;
        if (node.folder) {
            r = visit.folder(node, path);
            if (r >= 0)
                r = walkNodes(nodes, index, path, visit);
        } else {
            r = visit.file(node, path);
        }
        if (r < 0)
            return r;
    }
    path.resize(base);
    return visit.end();
}

// Lays the container out before a byte of it is written: the header a sink must be
// given first, and the size a caller's progress is told. A file on disk is measured
// now, and again when it is read: `measured` keeps what it was found to hold, by node
// (its address), and one that cannot be measured counts as empty, for its read to
// fail on.
class Measure {
public:
    Measure(FileSystem& fs, const FileIdentity& leftOut, std::span<const std::uint8_t, iconSysSize> iconSys)
        : fs_(fs), leftOut_(leftOut)
    {
        layout.begin(iconSys, fs.nameRules());
    }

    ResultCode folder(const Node&, const std::string&)
    {
        layout.record();
        return ok;
    }
    ResultCode end()
    {
        layout.record();
        return ok;
    }
    ResultCode file(const Node& node, const std::string&)
    {
        std::uint64_t size = node.from ? node.fromSize : node.spooled || node.read ? node.size : node.contents.size();
        if (!node.source.empty()) {
            File in(fs_, fs_.openRead(node.source.c_str(), OpenMode::guard));
            FileInfo info;
            size = in.isOpen() && fs_.describe(in.handle(), info) && info.kind == EntryKind::file ? info.size : 0;
            if (info.id.sameAs(leftOut_))
                return ok;  // left out when it is written, as here
            measured[&node] = size;
        }
        std::string why;
        (void)layout.file(node.name, size, why);  // too large: the writing fails on it
        return ok;
    }

    ContainerLayout layout;
    std::unordered_map<const Node*, std::uint64_t> measured;

private:
    FileSystem& fs_;
    FileIdentity leftOut_;
};

// Hands the tree to the container's writer, as Measure laid it out: to a sink, a file
// from disk that is not what it was measured to be fails, as the header is written; to
// a file, the progress's size is corrected.
class TreeWriter {
public:
    TreeWriter(const library::Writer::State& state, PackWriter& out, Progress& progress, const Measure& laid)
        : state_(state), fs_(state.fs), out_(out), progress_(progress), laid_(laid), total_(laid.layout.size())
    {
        progress_.setContainerSize(total_);
    }

    ResultCode folder(const Node& node, const std::string& path)
    {
        progress_.folder(path);
        return out_.folder(node.name);
    }
    ResultCode end() { return out_.end(); }

    // A file from disk is measured once open, and failures name it by its path there.
    ResultCode file(const Node& node, const std::string& path)
    {
        if (node.from) {
            progress_.file(path, node.fromSize);
            return out_.file(node.name, path, node.fromSize, [&](std::uint64_t at, std::span<std::uint8_t> into,
                                                                 std::string& why) {
                why = "its contents could not be read from their container";
                return library::Reader::readRange(*node.from, node.fromOffset + at, into).succeeded();
            });
        }
        if (node.spooled || node.read) {
            progress_.file(path, node.size);
            return out_.file(node.name, path, node.size, [&](std::uint64_t at, std::span<std::uint8_t> into,
                                                             std::string& why) { return part(node, at, into, why); });
        }
        if (node.source.empty()) {
            progress_.file(path, node.contents.size());
            return out_.file(node.name, path, node.contents);
        }
        File in(fs_, fs_.openRead(node.source.c_str(), OpenMode::guard));
        FileInfo info;
        if (!in.isOpen() || !fs_.describe(in.handle(), info)) {
            const std::string why = fs_.lastError();
            const int code = fs_.lastErrorCode();
            progress_.file(path, 0);
            return progress_.fail(readFailed, node.source, why, code);
        }
        progress_.file(path, info.kind == EntryKind::file ? info.size : 0);
        if (info.kind != EntryKind::file)
            return progress_.fail(readFailed, node.source, notPackable);
        if (out_.isContainer(info.id))
            return ok;
        if (const auto found = laid_.measured.find(&node); found != laid_.measured.end() && found->second != info.size) {
            const std::string then = std::to_string(found->second);
            if (state_.sink)
                return progress_.fail(readFailed, node.source,
                                      "changed before it was read (" + then + " bytes when the container was laid "
                                      "out, " + std::to_string(info.size) + " now)");
            total_ = total_ - found->second + info.size;
            progress_.setContainerSize(total_);
        }
        return out_.file(node.name, node.source, in, info);
    }

private:
    // The bytes of a file handed over in parts, or read by the caller's reader, from
    // `at`: the caller's reader gives them in order, what it gave for the icon.sys
    // image first.
    bool part(const Node& node, std::uint64_t at, std::span<std::uint8_t> into, std::string& why) const
    {
        if (node.spooled) {
            why = "its parts could not be read back from the scratch file they were kept in";
            return state_.spooledBytes(node.spooledAt + at, into);
        }
        std::size_t filled = 0;
        if (at < node.head.size()) {
            filled = std::min(into.size(), node.head.size() - static_cast<std::size_t>(at));
            std::copy_n(node.head.begin() + static_cast<std::ptrdiff_t>(at), filled, into.begin());
        }
        while (filled < into.size()) {
            std::size_t count = 0;
            if (!node.read(into.subspan(filled), count)) {
                why = "its read callback failed";
                return false;
            }
            if (count == 0 || count > into.size() - filled) {
                why = "its read callback gave " + std::to_string(at + filled + std::min(count, into.size() - filled)) +
                      " of " + std::to_string(node.size) + " bytes";
                return false;
            }
            filled += count;
        }
        return true;
    }

    const library::Writer::State& state_;
    FileSystem& fs_;
    PackWriter& out_;
    Progress& progress_;
    const Measure& laid_;
    std::uint64_t total_;
};

// The 964-byte image of the top-level icon.sys, zeros where there is none that long.
// A file the caller's reader gives is read that far now, and keeps what it gave.
std::array<std::uint8_t, iconSysSize> iconSysImage(const library::Writer::State& state, std::vector<Node>& nodes)
{
    std::array<std::uint8_t, iconSysSize> image{};
    for (std::size_t index : nodes[0].children) {
        Node& node = nodes[index];
        if (node.folder || node.name != "icon.sys")
            continue;
        if (!node.source.empty())
            return readIconSys(state.fs, node.source.c_str());
        if (node.from) {
            if (node.fromSize >= image.size())
                (void)library::Reader::readRange(*node.from, node.fromOffset, image);
            return image;
        }
        if (node.spooled) {
            if (node.size < image.size() || !state.spooledBytes(node.spooledAt, image))
                image.fill(0);
            return image;
        }
        if (node.read) {
            while (node.head.size() < std::min<std::uint64_t>(node.size, image.size())) {
                std::uint8_t part[iconSysSize];
                std::size_t count = 0;
                const std::size_t want = static_cast<std::size_t>(
                    std::min<std::uint64_t>(node.size, image.size()) - node.head.size());
                if (!node.read({part, want}, count) || count == 0 || count > want)
                    break;  // its read fails again when its contents are written
                node.head.insert(node.head.end(), part, part + count);
            }
            if (node.head.size() >= image.size())
                std::copy_n(node.head.begin(), image.size(), image.begin());
            return image;
        }
        if (node.contents.size() >= image.size())
            std::copy_n(node.contents.begin(), image.size(), image.begin());
    }
    return image;
}

// The path of the node `at`, below the top.
std::string pathOf(const library::Writer::State& state, std::size_t at)
{
    std::vector<std::string_view> names;
    for (; at != 0; at = state.nodes[at].parent)
        names.push_back(state.nodes[at].name);
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name)
        path.append(path.empty() ? "" : "/").append(*name);
    return path;
}

// What any call but write and endFile gives while a file is being handed over.
Outcome unended(const library::Writer::State& state)
{
    return failure(badArgument, pathOf(state, *state.writing),
                   "a file begun (kelx_writer_begin_file) is not ended (kelx_writer_end_file)");
}

// Forgets the file being handed over, and what it added on its way: the writer stands
// as it did before beginFile.
void forgetWriting(library::Writer::State& state)
{
    const std::uint64_t from = state.nodes[*state.writing].spooledAt;
    state.rollBack(state.writingFrom);
    state.writing.reset();
    if (!state.spool.isOpen()) {
        state.spoolBytes.resize(static_cast<std::size_t>(from));
        state.spooled = from;
    }
}

}  // namespace

library::Writer::Writer() = default;
library::Writer::~Writer() = default;

Outcome library::Writer::open(FileSystem& fs, const std::string& container, bool takeName)
{
    return guarded([&] {
        state_.reset();
        auto state = std::make_unique<State>(fs);
        state->container = container;
        clearSystemError();
        if (takeName) {
            state->taken = File(fs, fs.takeName(container.c_str(), state->takenId));
            if (!state->taken.isOpen())
                return systemFailure(writeFailed, container, fs);
        }
        // A container begun and let go at once: whatever would stop finish() from
        // making one there shows now, and the name keeps what it holds.
        const ProgressCallback none;
        CallbackSink sink(none, {}, '/');
        Progress noted(sink);
        if (ResultCode r = PackWriter::check(fs, container, noted); r < 0)
            return outcomeOf(r, container, sink);
        state_ = std::move(state);
        return Outcome{};
    });
}

Outcome library::Writer::openOn(FileSystem& fs, std::unique_ptr<ContainerSink> sink, const FileIdentity& id,
                                std::string name)
{
    return guarded([&] {
        state_.reset();
        state_ = std::make_unique<State>(fs);
        state_->container = std::move(name);
        state_->sink = std::move(sink);
        state_->sinkId = id;
        return Outcome{};
    });
}

Outcome library::Writer::addFolder(std::string_view path)
{
    return guarded([&] {
        if (!state_)
            return failure(writeFailed, path);
        if (state_->writing)
            return unended(*state_);
        return state_->adding([&] {
            std::size_t at = 0;
            const ResultCode code = path.empty() ? state_->refuse("an empty name") : state_->folderAt(path, at);
            return code < 0 ? failure(code, path, state_->problem) : Outcome{};
        });
    });
}

Outcome library::Writer::addFile(std::string_view path, std::span<const std::uint8_t> contents)
{
    return guarded([&] {
        if (!state_)
            return failure(writeFailed, path);
        if (state_->writing)
            return unended(*state_);
        if (contents.size() > UINT32_MAX)
            return failure(tooLarge, path);
        return state_->adding([&] {
            std::size_t node = 0;
            if (ResultCode r = state_->addFile(path, node); r < 0)
                return failure(r, path, state_->problem);
            state_->nodes[node].contents.assign(contents.begin(), contents.end());
            return Outcome{};
        });
    });
}

Outcome library::Writer::addFileFrom(std::string_view path, const std::string& source)
{
    return guarded([&] {
        if (!state_)
            return failure(writeFailed, path);
        if (state_->writing)
            return unended(*state_);
        return state_->adding([&] {
            std::size_t node = 0;
            if (ResultCode r = state_->addFile(path, node); r < 0)
                return failure(r, path, state_->problem);
            state_->nodes[node].source = source;
            return Outcome{};
        });
    });
}

Outcome library::Writer::addEntryOf(std::string_view path, const Reader& reader, std::size_t index)
{
    return guarded([&] {
        if (!state_)
            return failure(writeFailed, path);
        if (state_->writing)
            return unended(*state_);
        const Reader::Held held = reader.held();
        ArchiveEntry entry;
        if (Outcome found = reader.file(index, entry); !found)
            return found;
        return state_->adding([&] {
            std::size_t node = 0;
            if (ResultCode r = state_->addFile(path, node); r < 0)
                return failure(r, path, state_->problem);
            Node& added = state_->nodes[node];
            if (Reader::borrows(*held)) {
                // Memory the reader borrows, or calls it makes, are its caller's to end
                // once the reader is closed, which may be before the container is
                // written: the writer keeps its own copy of the entry, in its spool.
                added.spooled = true;
                added.spooledAt = state_->spooled;
                added.size = entry.size;
                std::array<std::uint8_t, 64 << 10> part;
                for (std::uint64_t at = 0; at < entry.size;) {
                    const std::span<std::uint8_t> into(
                        part.data(), static_cast<std::size_t>(std::min<std::uint64_t>(part.size(), entry.size - at)));
                    if (Outcome read = Reader::readRange(*held, entry.dataOffset + at, into); !read)
                        return read;
                    if (!state_->keep(into))
                        return library::systemFailure(writeFailed, state_->fs.scratchFolder(), state_->fs);
                    at += into.size();
                }
                return Outcome{};
            }
            added.from = held;
            added.fromOffset = entry.dataOffset;
            added.fromSize = entry.size;
            return Outcome{};
        });
    });
}

Outcome library::Writer::beginFile(std::string_view path, std::uint64_t size)
{
    return guarded([&] {
        if (!state_)
            return failure(writeFailed, path);
        State& state = *state_;
        if (state.writing)
            return unended(state);
        if (size > UINT32_MAX)
            return failure(tooLarge, path, "4 GiB or more (" + std::to_string(size) + " bytes)");
        const std::size_t before = state.nodes.size();
        return state.adding([&] {
            std::size_t node = 0;
            if (ResultCode r = state.addFile(path, node); r < 0)
                return failure(r, path, state.problem);
            Node& added = state.nodes[node];
            added.spooled = true;
            added.spooledAt = state.spooled;
            added.size = size;
            state.writing = node;
            state.writingFrom = before;
            state.written = 0;
            return Outcome{};
        });
    });
}

// The parts go to the spool as they come. A part past the size begun with, or a file
// ended short of it, is refused, and the file with it: the writer goes on as it stood
// before beginFile.
Outcome library::Writer::write(std::span<const std::uint8_t> bytes)
{
    return guarded([&] {
        if (!state_)
            return failure(writeFailed, {});
        State& state = *state_;
        if (!state.writing)
            return failure(badArgument, {}, "no file is begun (kelx_writer_begin_file) to write to");
        const Node& node = state.nodes[*state.writing];
        if (bytes.size() > node.size - state.written) {
            Outcome refused = failure(badArgument, pathOf(state, *state.writing),
                                      "more than the " + std::to_string(node.size) + " bytes it was begun with");
            forgetWriting(state);
            return refused;
        }
        if (!state.keep(bytes)) {
            Outcome failed = library::systemFailure(writeFailed, state.fs.scratchFolder(), state.fs);
            forgetWriting(state);
            return failed;
        }
        state.written += bytes.size();
        return Outcome{};
    });
}

Outcome library::Writer::endFile()
{
    return guarded([&] {
        if (!state_)
            return failure(writeFailed, {});
        State& state = *state_;
        if (!state.writing)
            return failure(badArgument, {}, "no file is begun (kelx_writer_begin_file) to end");
        const Node& node = state.nodes[*state.writing];
        if (state.written != node.size) {
            Outcome refused = failure(badArgument, pathOf(state, *state.writing),
                                      "ended at " + std::to_string(state.written) + " of the " +
                                          std::to_string(node.size) + " bytes it was begun with");
            forgetWriting(state);
            return refused;
        }
        state.writing.reset();
        return Outcome{};
    });
}

Outcome library::Writer::addFileRead(std::string_view path, std::uint64_t size, MemberReader read)
{
    return guarded([&] {
        if (!state_)
            return failure(writeFailed, path);
        if (state_->writing)
            return unended(*state_);
        if (size > UINT32_MAX)
            return failure(tooLarge, path, "4 GiB or more (" + std::to_string(size) + " bytes)");
        return state_->adding([&] {
            std::size_t node = 0;
            if (ResultCode r = state_->addFile(path, node); r < 0)
                return failure(r, path, state_->problem);
            state_->nodes[node].read = std::move(read);
            state_->nodes[node].size = size;
            return Outcome{};
        });
    });
}

// The tree is walked now, by packing's own walk, so that what it refuses is refused
// here and the entries stand in the order packing gives; its files are read when the
// container is written.
Outcome library::Writer::addTree(std::string_view path, const std::string& source)
{
    return guarded([&] {
        if (!state_)
            return failure(writeFailed, path);
        if (state_->writing)
            return unended(*state_);
        State& state = *state_;
        return state.adding([&] {
            std::size_t at = 0;
            if (ResultCode r = state.folderAt(path, at); r < 0)
                return failure(r, path, state.problem);
            clearSystemError();
            const ProgressCallback none;
            CallbackSink sink(none, {}, '/');
            Progress noted(sink);
            // What stands at the container's name is what the container replaces, which
            // a tree added to it leaves out; a sink's file, the same.
            State::Tree tree(state, at, state.leftOut(), noted);
            std::string walked = source;
            return outcomeOf(walkTree(walked, state.fs, tree, noted), source, sink);
        });
    });
}

Outcome library::Writer::finish(const ProgressCallback& progress)
{
    return guarded([&] {
        if (!state_)
            return failure(writeFailed, {});
        if (state_->writing)
            return unended(*state_);
        const std::unique_ptr<State> state = std::move(state_);
        FileSystem& fs = state->fs;
        CallbackSink sink(progress, {}, '/');
        Progress announcer(sink);
        clearSystemError();
        const ResultCode code = [&] {
            const std::array<std::uint8_t, iconSysSize> image = iconSysImage(*state, state->nodes);
            Measure laid(fs, state->leftOut(), image);
            std::string path;
            (void)walkNodes(state->nodes, 0, path, laid);
            PackWriter out(fs, state->container, announcer);
            if (state->takenId.known)
                out.replaceOnly(state->takenId);
            const ResultCode begun = state->sink ? out.beginOn(*state->sink, laid.layout.header(), state->sinkId, image)
                                                 : out.begin(image);
            if (begun < 0)
                return begun;
            TreeWriter writer(*state, out, announcer, laid);
            if (ResultCode r = walkNodes(state->nodes, 0, path, writer); r < 0)
                return r;
            // Let go before the container takes the name: Windows replaces no file
            // held open.
            (void)state->taken.close();
            if (ResultCode r = out.finish(); r < 0)
                return r;
            state->filled = true;
            return ok;
        }();
        // A file read from disk that fails is that file's fault; anything else is
        // the container's.
        return outcomeOf(code, state->container, sink);
    });
}

}  // namespace kelx
