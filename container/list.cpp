#include "container/list.h"

#include <new>
#include <string>
#include <vector>

#include "container/format.h"
#include "container/walk.h"

namespace kelx {
namespace {

// Tells the sink of each entry and checks the icon offsets against where files begin.
class Lister final : public EntryVisitor {
public:
    Lister(ListingSink& sink, WalkSummary& summary) : sink_(sink), summary_(summary) {}

    ResultCode folder(const std::string& path, bool isTop) override
    {
        if (isTop)
            return ok;
        const std::size_t depth = outer_.size();
        outer_.push_back(enter(path));
        sink_.entry({relative_, true, 0, summary_.listingAt, nameOf(path), depth});
        return ok;
    }

    ResultCode folderEnd() override
    {
        relative_.resize(outer_.back());
        outer_.pop_back();
        return ok;
    }

    ResultCode file(const std::string& path, const EntryRecord& record, ContainerReader& in) override
    {
        const std::uint64_t dataStart = in.position();
        iconSysFound_ |= dataStart == summary_.header.iconSysOffset;
        iconFound_ |= dataStart == summary_.header.iconOffset;
        const std::size_t outer = enter(path);
        sink_.entry({relative_, false, record.size, dataStart, nameOf(path), outer_.size()});
        relative_.resize(outer);
        if (in.skip(record.size))
            return ok;
        return containerFailed(summary_, readFailed,
                               "cut short at offset " + std::to_string(in.position()) + " inside \"" +
                                   std::string(nameOf(path)) + "\"");
    }

    // Whether each icon offset the header gives is either 0 or where a file's data begins.
    void noteIconOffsets() const
    {
        summary_.iconSysAgrees = summary_.header.iconSysOffset == 0 || iconSysFound_;
        summary_.iconAgrees = summary_.header.iconOffset == 0 || iconFound_;
    }

private:
    std::string_view nameOf(const std::string& path) const
    {
        return std::string_view(path).substr(summary_.nameAt);
    }

    // Adds the entry at `path` to the path below the top, after a "/": joined by the
    // name and not taken from the walk's path, where under the Windows rules a
    // backslash inside a name, which a listing tells as it is, would read as a
    // separator. Returns how long the path was before.
    std::size_t enter(const std::string& path)
    {
        const std::size_t before = relative_.size();
        if (!outer_.empty())
            relative_ += '/';
        relative_.append(nameOf(path));
        return before;
    }

    ListingSink& sink_;
    WalkSummary& summary_;
    std::string relative_;            // the entry's path below the top, "/" between components
    std::vector<std::size_t> outer_;  // each folder entered below the top: how long relative_ was before it
    bool iconSysFound_ = false;
    bool iconFound_ = false;
};

}  // namespace

std::string headerDisagreement(const WalkSummary& summary)
{
    const ArchiveHeader& header = summary.header;
    if (summary.records != header.entryCount)
        return "the header counts " + std::to_string(header.entryCount) + " records, the container holds " +
               std::to_string(summary.records);
    const bool iconSys = !summary.iconSysAgrees;
    return "the header's " + std::string(iconSys ? "icon.sys" : "icon") + " offset " +
           std::to_string(iconSys ? header.iconSysOffset : header.iconOffset) + " is where no file's contents begin";
}

ResultCode readListing(const ContainerSource& source, std::string_view top, FileSystem& fs, ListingSink& sink,
                       WalkSummary& summary, bool& agrees, std::span<std::uint8_t> buffer)
{
    Lister lister(sink, summary);
    const ResultCode walked = walkContainer(source, top, fs, lister, summary, buffer);
    // A container whose packing failed keeps a zero header; one whose header was
    // altered points its offsets elsewhere. Either way it is not whole.
    lister.noteIconOffsets();
    agrees = summary.records == summary.header.entryCount && summary.iconSysAgrees && summary.iconAgrees;
    return walked;
}

}  // namespace kelx
