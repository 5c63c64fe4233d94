#include "container/unpack.h"

#include "container/walk.h"

namespace kelx {
namespace {

// Re-creates each visited entry on disk.
class Unpacker final : public EntryVisitor {
public:
    Unpacker(FileSystem& fs, Progress& progress) : fs_(fs), progress_(progress) {}

    ResultCode folder(const std::string& path, bool isTop) override
    {
        progress_.folder(path);
        switch (fs_.makeFolder(path.c_str())) {
        case FolderStatus::created:
            return ok;
        case FolderStatus::exists:
            // The user may point the top folder anywhere. Below it, a link standing at
            // a folder's name would carry every later entry outside the target.
            return !isTop && fs_.isLink(path.c_str()) ? folderFailed : ok;
        case FolderStatus::failed:
            return folderFailed;
        }
        return folderFailed;
    }

    ResultCode file(const std::string& path, const EntryRecord& record, ContainerReader& in) override
    {
        progress_.file(path);
        File out(fs_, fs_.createFile(path.c_str(), LinkPolicy::replace));
        if (!out.isOpen())
            return writeFailed;
        if (ResultCode copied = in.copyTo(out, record.size); copied < 0)
            return copied;
        // A full disk often shows only here, when the last buffered bytes are stored.
        return out.close() ? ok : writeFailed;
    }

private:
    FileSystem& fs_;
    Progress& progress_;
};

}  // namespace

ResultCode extractArchive(std::string_view argument, FileSystem& fs, TextSink& console)
{
    Progress progress(console);
    progress.say("extract files...\n\n");
    Unpacker unpacker(fs, progress);
    WalkSummary summary;
    return walkArchive(argument, fs, unpacker, summary);
}

}  // namespace kelx
