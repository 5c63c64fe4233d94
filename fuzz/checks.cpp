#include "fuzz/checks.h"

#include <algorithm>
#include <random>
#include <string_view>

#include "container/format.h"
#include "container/io.h"
#include "container/list.h"
#include "container/names.h"
#include "lib/naming.h"
#include "platform/codepage.h"
#include "platform/display.h"
#include "tests/memory_fs.h"

namespace kelx::fuzz {
namespace {

using test::MemoryFileSystem;
using test::runProgram;

bool isKnownCode(ResultCode code)
{
    return code >= 0 || code == readFailed || code == writeFailed || code == unknownFormat ||
           code == corrupted || code == folderFailed || code == outOfMemory;
}

std::string describe(std::string_view what, ResultCode code)
{
    return std::string(what) + " returned " + std::to_string(code);
}

// Properties of the names a command argument gives (lib/naming), rather than a second
// copy of the rules, which could only agree with a wrong one.
std::string checkArgument(std::string_view argument, char separator, NameRules rules)
{
    const std::string container = archiveFileName(argument, separator, rules);
    const std::string folder = folderPathFor(argument, separator, rules);
    const Outcome namesOne = namesContainer(argument, separator, rules);
    const Outcome namesBoth = namesFolder(argument, separator, rules);
    // A name is given exactly where the argument is not refused; a folder only where
    // the container is; a refusal is the program's: a code, why, and what it names, a
    // part of what was typed.
    if (container.empty() == namesOne.succeeded() || folder.empty() == namesBoth.succeeded() ||
        (namesBoth.succeeded() && !namesOne.succeeded()))
        return "a name given for a refused argument, or none for a named one";
    for (const Outcome& refusal : {namesOne, namesBoth}) {
        if (!refusal.succeeded() && (refusal.code != readFailed || refusal.systemMessage.empty() ||
                                     argument.find(refusal.path) == std::string_view::npos ||
                                     refusal.path.empty() != argument.empty()))
            return "refusal \"" + refusal.systemMessage + "\" of \"" + refusal.path + "\"";
    }
    if (container.empty())
        return {};
    // The container named by a container's name is itself.
    if (archiveFileName(container, separator, rules) != container)
        return "container " + container + " names another";
    // Shell completion's trailing separator changes nothing. ("/" is one under either
    // rules, and never the second byte of a character.)
    const std::string completed = std::string(argument) + "/";
    if (archiveFileName(completed, separator, rules) != container || folderPathFor(completed, separator, rules) != folder)
        return "a trailing separator names another container or folder";
    if (folder.empty())
        return {};
    // The container's name names the same folder.
    if (folderPathFor(container, separator, rules) != folder)
        return "container " + container + " names another folder than " + folder;
    // The folder is the argument as trimmed, behind "./" where it is relative, cut at
    // the last dot of its last component: that is, a prefix of the container, which
    // is the trimmed argument, with ".kel" where it had no dot there.
    const std::string here = std::string(".") + separator;
    const bool relative = folder.starts_with(here);
    const std::string_view stem = std::string_view(folder).substr(relative ? here.size() : 0);
    // Read as the naming rules read separators: under the Windows rules "\\" and "/"
    // both, between the code page's characters.
    const char scanned = rules == NameRules::windows ? '\\' : separator;
    const std::string_view cut = std::string_view(container).substr(std::min(stem.size(), container.size()));
    const std::string_view trimmed =
        argument.find(container) != std::string_view::npos || !container.ends_with(".kel")
            ? std::string_view(container)
            : std::string_view(container).substr(0, container.size() - 4);
    if (!container.starts_with(stem) || !cut.starts_with('.') || cut.find('.', 1) != std::string_view::npos ||
        findSeparator(cut, 0, scanned) != std::string_view::npos || argument.find(trimmed) == std::string_view::npos)
        return "folder " + folder + " is not the argument cut at its last dot";
    // "./" before a relative argument names the same.
    if (relative) {
        const std::string prefixed = "./" + std::string(argument);
        if (archiveFileName(prefixed, separator, rules) != container || folderPathFor(prefixed, separator, rules) != folder)
            return "a leading ./ names another container or folder";
    }
    return {};
}

}  // namespace

// One transfer buffer for every input: obtaining a fresh megabyte per command, under
// the sanitizers, would cost more than the command itself.
std::span<std::uint8_t> sharedBuffer()
{
    static std::uint8_t bytes[16 * copyChunk];
    return bytes;
}

namespace {

// Whether the container "save.kel" in `fs` holds, among the entries a listing reaches,
// a name this file system cannot make (unmakableEntry): extraction refuses it where
// it would make it, as a corrupted record, while listing takes the container as whole.
bool holdsUnmakableName(MemoryFileSystem& fs)
{
    struct Names final : ListingSink {
        explicit Names(NameRules judged) : rules(judged) {}
        void entry(const ListingEntry& listed) override { found |= !nameProblem(listed.name, rules).empty(); }
        NameRules rules;
        bool found = false;
    } names(fs.nameRules());
    WalkSummary summary;
    bool agrees = false;
    (void)readListing({"save.kel", {}, noHandle, {}, nullptr}, "save", fs, names, summary, agrees, sharedBuffer());
    return names.found;
}

}  // namespace

std::string checkUnpack(std::span<const std::uint8_t> input)
{
    MemoryFileSystem fs;
    fs.addFile("save.kel", {input.begin(), input.end()});
    const ResultCode extracted = runProgram(fs, "x", "save", sharedBuffer(), 1, false).status;
    if (!isKnownCode(extracted))
        return describe("extraction", extracted);
    if (fs.openCount() != 0)
        return "extraction left a file or listing open";

    const ResultCode listed = runProgram(fs, "l", "save", sharedBuffer(), 1, false).status;
    if (fs.openCount() != 0)
        return "listing left a file or listing open";
    // Listing reads what extraction reads: it fails at the same record, and where
    // extraction got through, listing does too, unless the header disagrees. Only a
    // name extraction cannot make here is refused by extraction alone.
    const bool readingFailure = extracted == readFailed || extracted == unknownFormat || extracted == corrupted;
    if (readingFailure && listed != extracted && !(extracted == corrupted && holdsUnmakableName(fs)))
        return describe("listing", listed) + " where extraction returned " + std::to_string(extracted);
    if (extracted >= 0 && listed < 0 && listed != corrupted)
        return describe("listing of a container that extracts", listed);

    // Over what the first left: every file is overwritten, every folder exists. A
    // container that extracted once extracts again the same way.
    const ResultCode again = runProgram(fs, "x", "save", sharedBuffer(), 1, false).status;
    if (!isKnownCode(again) || fs.openCount() != 0)
        return describe("second extraction", again);
    if (extracted >= 0 && again < 0)
        return describe("second extraction of a container that extracts", again);
    return {};
}

std::string checkNames(std::span<const std::uint8_t> input)
{
    const std::string_view all(reinterpret_cast<const char*>(input.data()), input.size());
    const std::size_t split = std::min(all.find('\0'), all.size());
    const std::string_view argument = all.substr(0, split);
    const std::string_view name = all.substr(std::min(split + 1, all.size()));

    // The POSIX rules, the Windows rules, and a stand-in that judges as Windows does
    // but joins components with "/".
    for (const auto& [separator, rules] : {std::pair{'/', NameRules::posix}, std::pair{'\\', NameRules::windows},
                                           std::pair{'/', NameRules::windows}}) {
        if (std::string problem = checkArgument(argument, separator, rules); !problem.empty())
            return problem + (rules == NameRules::windows ? " (Windows rules, \"" : " (POSIX rules, \"") +
                   separator + "\")";
    }

    if (nameProblem(name, NameRules::posix).empty() &&
        (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos))
        return "unsafe name passed";

    // A name stores and reads back up to its first zero byte and 48 bytes.
    const std::string_view stored = name.substr(0, std::min({name.size(), nameSize, name.find('\0')}));
    if (!stored.empty()) {
        const EntryRecord record = decodeRecord(encodeRecord(makeRecord(stored, RecordKind::file, 5)));
        if (record.nameView() != stored || record.kind() != RecordKind::file || record.size != 5)
            return "record did not read back";
    }

    for (NameRules rules : {NameRules::posix, NameRules::windows}) {
        std::string shown;
        appendDisplayable(shown, name, rules);
        if ((rules == NameRules::windows && shown.size() != name.size()) || shown.size() > name.size() ||
            std::any_of(shown.begin(), shown.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
            return "control byte shown";
        // What a UTF-8 terminal is shown holds no C1 control, and nothing that turns
        // the direction of the text.
        if (rules == NameRules::posix && (shown.find("\xC2\x9B") != std::string::npos ||
                                          shown.find("\xE2\x80\xAE") != std::string::npos ||
                                          shown.find("\xE2\x81\xA6") != std::string::npos))
            return "C1 or direction control shown";
    }
    for (NameRules rules : {NameRules::posix, NameRules::windows}) {
        if (!equalsIgnoringCase(name, name, rules) ||
            equalsIgnoringCase(argument, name, rules) != equalsIgnoringCase(name, argument, rules))
            return "case-insensitive comparison";
    }
    return {};
}

namespace {

// Reads the input as instructions for a tree: files and folders with names, sizes and
// nesting taken from the bytes, bounded in count, depth and size.
class TreeMaker {
public:
    TreeMaker(std::span<const std::uint8_t> input, MemoryFileSystem& fs) : input_(input), fs_(fs) {}

    void make()
    {
        fs_.addFolder("./save");
        std::vector<std::string> folders = {"./save"};
        int entries = 0;
        while (at_ < input_.size() && entries < 300) {
            const std::uint8_t op = next();
            const std::string& parent = folders.back();
            if (op % 5 == 4) {
                if (folders.size() > 1)
                    folders.pop_back();
                continue;
            }
            const std::string path = parent + "/" + makeName();
            if (fs_.find(path))
                continue;
            ++entries;
            if (op % 5 == 3 && folders.size() < 24) {
                fs_.addFolder(path);
                folders.push_back(path);
            } else {
                fs_.addFile(path, contents(op));
            }
        }
    }

private:
    std::uint8_t next() { return at_ < input_.size() ? input_[at_++] : 0; }

    std::string makeName()
    {
        const std::size_t length = 1 + next() % nameSize;
        std::string name;
        for (std::size_t i = 0; i < length; ++i) {
            char c = static_cast<char>(next());
            if (c == '\0' || c == '/' || c == '\\')
                c = 'n';
            name += c;
        }
        if (name == "." || name == "..")
            name += 'n';
        return name;
    }

    std::vector<std::uint8_t> contents(std::uint8_t op)
    {
        static constexpr std::size_t sizes[] = {0, 1, 4095, 4096, 4097};
        std::size_t size = op % 5 < 2 ? sizes[next() % 5] : static_cast<std::size_t>(next()) << 6 | next();
        // Half a MiB in all is eight times the fuzzers' 64 KiB transfer buffer; more
        // only made every input slower to copy about.
        if (total_ + size > (512u << 10))
            size = 0;
        total_ += size;
        // Contents that differ from file to file and along each file: what a round
        // trip must keep. Cut from one table, not drawn byte by byte, since every
        // input makes them.
        static const std::vector<std::uint8_t> pattern = [] {
            std::vector<std::uint8_t> bytes(patternSize);
            std::minstd_rand next(17);
            for (auto& b : bytes)
                b = static_cast<std::uint8_t>(next() >> 8);
            return bytes;
        }();
        std::vector<std::uint8_t> data;
        data.reserve(size);
        for (std::size_t start = (op + at_) * 7919 % patternSize; data.size() < size; start = 0) {
            const std::size_t part = std::min(size - data.size(), patternSize - start);
            data.insert(data.end(), pattern.begin() + static_cast<std::ptrdiff_t>(start),
                        pattern.begin() + static_cast<std::ptrdiff_t>(start + part));
        }
        return data;
    }

    static constexpr std::size_t patternSize = 1 << 16;

    std::span<const std::uint8_t> input_;
    MemoryFileSystem& fs_;
    std::size_t at_ = 0;
    std::size_t total_ = 0;
};

}  // namespace

std::string checkRoundTrip(std::span<const std::uint8_t> input)
{
    MemoryFileSystem source;
    TreeMaker(input, source).make();
    if (ResultCode packed = runProgram(source, "a", "save", sharedBuffer(), 1, false).status; packed != ok)
        return describe("packing", packed);
    if (ResultCode listed = runProgram(source, "l", "save", sharedBuffer(), 1, false).status; listed != ok)
        return describe("listing the new container", listed);

    // The container moves across: the source's copy has served.
    MemoryFileSystem target;
    target.addFile("save.kel", source.takeContents("save.kel"));
    if (ResultCode extracted = runProgram(target, "x", "save", sharedBuffer(), 1, false).status; extracted != ok)
        return describe("extraction", extracted);
    if (source.openCount() != 0 || target.openCount() != 0)
        return "a file or listing was left open";
    if (!source.sameTree("./save", target))
        return "the tree did not come back identical";
    return {};
}

}  // namespace kelx::fuzz
