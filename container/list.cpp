#include "container/list.h"

#include <string>

#include "container/format.h"
#include "container/walk.h"

namespace kelx {
namespace {

class Lister final : public EntryVisitor {
public:
    Lister(FileSystem& fs, TextSink& listing, const WalkSummary& summary)
        : separator_(fs.separator()), rules_(fs.nameRules()), listing_(listing), summary_(summary)
    {
    }

    ResultCode folder(const std::string& path, bool isTop) override
    {
        if (isTop) {
            topLength_ = path.size() + 1;  // the top path and the separator after it
            return ok;
        }
        line("-", path, std::string_view(&separator_, 1));
        return ok;
    }

    ResultCode file(const std::string& path, const EntryRecord& record, ContainerReader& in) override
    {
        const std::uint64_t dataStart = in.position();
        iconSysFound_ |= dataStart == summary_.header.iconSysOffset;
        iconFound_ |= dataStart == summary_.header.iconOffset;
        line(std::to_string(record.size), path, {});
        return in.skip(record.size) ? ok : readFailed;
    }

    // Whether each icon offset the header gives is either 0 or where a file's data begins.
    bool iconOffsetsHold() const
    {
        return (summary_.header.iconSysOffset == 0 || iconSysFound_) &&
               (summary_.header.iconOffset == 0 || iconFound_);
    }

private:
    void line(std::string_view first, const std::string& path, std::string_view suffix)
    {
        if (listing_.discards())
            return;
        line_.clear();
        line_.append(first);
        line_ += '\t';
        appendDisplayable(line_, std::string_view(path).substr(topLength_), rules_);
        line_ += suffix;
        line_ += '\n';
        listing_.write(line_);
    }

    char separator_;
    NameRules rules_;
    TextSink& listing_;
    const WalkSummary& summary_;
    std::size_t topLength_ = 0;
    bool iconSysFound_ = false;
    bool iconFound_ = false;
    std::string line_;
};

}  // namespace

ResultCode listArchive(std::string_view argument, FileSystem& fs, TextSink& console, TextSink& listing,
                       std::span<std::uint8_t> buffer)
{
    Progress progress(console, fs.nameRules());
    progress.say("list files...\n\n");
    WalkSummary summary;
    Lister lister(fs, listing, summary);
    if (ResultCode r = walkArchive(argument, fs, lister, summary, buffer); r < 0)
        return r;
    // A listing cut short (a full disk, a closed pipe) is no listing.
    if (!listing.flush())
        return writeFailed;

    const ArchiveHeader& header = summary.header;
    std::string line = std::to_string(summary.records);
    line += " records; header: entryCount ";
    line += std::to_string(header.entryCount);
    line += ", iconSysOffset ";
    line += std::to_string(header.iconSysOffset);
    line += ", iconOffset ";
    line += std::to_string(header.iconOffset);
    line += '\n';
    progress.say(line);
    // A container whose packing failed keeps a zero header; one whose header was
    // altered points its offsets elsewhere. Either way it is not whole.
    if (summary.records != header.entryCount || !lister.iconOffsetsHold())
        return corrupted;
    return ok;
}

}  // namespace kelx
