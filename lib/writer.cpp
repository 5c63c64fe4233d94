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
    std::string container;
    // The empty file a writer opened new made at the name, held open until just
    // before the container replaces it, so that no other file can take its identity
    // meanwhile; and whether the container did.
    File taken;
    FileIdentity takenId;
    bool filled = false;
    std::vector<Node> nodes{Node::named({}, true, 0)};  // the top folder first
    // Every node but the top by the hash of its folder and of its name's key
    // (assignListingKey), under which two names of a folder are one: so finding a
    // folder's child costs one lookup however many children it has.
    std::unordered_multimap<std::size_t, std::size_t, AsItIs> named;
    std::string key;      // the key of the name being looked up
    std::string heldKey;  // the key of a name the table holds
    std::string problem;  // why the last name was refused, in the program's words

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

// Hands the tree below one node to the container's writer, depth first.
class TreeWriter {
public:
    TreeWriter(FileSystem& fs, const std::vector<Node>& nodes, PackWriter& out, Progress& progress)
        : fs_(fs), nodes_(nodes), out_(out), progress_(progress)
    {
    }

    ResultCode folder(std::size_t at, std::string& path)
    {
        const std::size_t base = path.size();
        for (std::size_t index : nodes_[at].children) {
            const Node& node = nodes_[index];
            path.resize(base);
            if (base)
                path += '/';
            path += node.name;
            ResultCode r = node.folder ? subfolder(index, path) : file(node, path);
            if (r < 0)
                return r;
        }
        path.resize(base);
        return out_.end();
    }

private:
    ResultCode subfolder(std::size_t at, std::string& path)
    {
        progress_.folder(path);
        if (ResultCode r = out_.folder(nodes_[at].name); r < 0)
            return r;
        return folder(at, path);
    }

    // A file from disk is measured once open, and failures name it by its path there.
    ResultCode file(const Node& node, const std::string& path)
    {
        if (node.from) {
            progress_.file(path, node.fromSize);
            return out_.file(node.name, path, node.fromSize, [&](std::uint64_t at, std::span<std::uint8_t> into) {
                return library::Reader::readRange(*node.from, node.fromOffset + at, into).succeeded();
            });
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
        return out_.file(node.name, node.source, in, info);
    }

    FileSystem& fs_;
    const std::vector<Node>& nodes_;
    PackWriter& out_;
    Progress& progress_;
};

// The 964-byte image of the top-level icon.sys, zeros where there is none that long.
std::array<std::uint8_t, iconSysSize> iconSysImage(FileSystem& fs, const std::vector<Node>& nodes)
{
    std::array<std::uint8_t, iconSysSize> image{};
    for (std::size_t index : nodes[0].children) {
        const Node& node = nodes[index];
        if (node.folder || node.name != "icon.sys")
            continue;
        if (!node.source.empty())
            return readIconSys(fs, node.source.c_str());
        if (node.from) {
            if (node.fromSize >= image.size())
                (void)library::Reader::readRange(*node.from, node.fromOffset, image);
            return image;
        }
        if (node.contents.size() >= image.size())
            std::copy_n(node.contents.begin(), image.size(), image.begin());
    }
    return image;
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

Outcome library::Writer::addFolder(std::string_view path)
{
    return guarded([&] {
        if (!state_)
            return failure(writeFailed, path);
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
                // Memory the reader borrows is its caller's to free once the reader is
                // closed, which may be before the container is written: the writer
                // keeps its own copy of the entry.
                added.contents.resize(entry.size);
                return Reader::readRange(*held, entry.dataOffset, added.contents);
            }
            added.from = held;
            added.fromOffset = entry.dataOffset;
            added.fromSize = entry.size;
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
            // a tree added to it leaves out.
            State::Tree tree(state, at, fileAt(state.fs, state.container), noted);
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
        const std::unique_ptr<State> state = std::move(state_);
        FileSystem& fs = state->fs;
        CallbackSink sink(progress, {}, '/');
        Progress announcer(sink);
        clearSystemError();
        const ResultCode code = [&] {
            PackWriter out(fs, state->container, announcer);
            if (state->takenId.known)
                out.replaceOnly(state->takenId);
            if (ResultCode r = out.begin(iconSysImage(fs, state->nodes)); r < 0)
                return r;
            std::string path;
            TreeWriter writer(fs, state->nodes, out, announcer);
            if (ResultCode r = writer.folder(0, path); r < 0)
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
