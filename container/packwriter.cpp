#include "container/packwriter.h"

#include "container/names.h"

#include <algorithm>
#include <vector>

namespace kelx {
namespace {

// Whether what stands at `path` may be replaced by a container: nothing, a container,
// an empty file, or what is no regular file (left to the replacement's own rules).
// Followed through a link, as the replacement is. `judged` is set to the identity of
// the regular file found, where one could be opened.
ResultCode refuseToReplace(FileSystem& fs, const std::string& path, Progress& progress, FileIdentity& judged)
{
    File existing(fs, fs.openRead(path.c_str(), OpenMode::guard));
    FileInfo info;
    if (!existing.isOpen() || !fs.describe(existing.handle(), info) || info.kind != EntryKind::file)
        return ok;
    judged = info.id;
    if (info.size == 0)
        return ok;
    std::array<std::uint8_t, containerMagic.size()> magic{};
    const std::size_t got = existing.read(magic.data(), magic.size());
    if (got == magic.size() && magic == containerMagic)
        return ok;
    // A file that cannot be read is not known to be a container either.
    if (got < magic.size() && info.size >= magic.size())
        return progress.failSystem(writeFailed, path, fs);
    return progress.fail(writeFailed, path, notContainerKept);
}

}  // namespace

ResultCode unchangedWhileRead(const std::string& path, const FileInfo& opened, const FileInfo& now,
                              Progress& progress)
{
    if (now.size == opened.size && now.modified == opened.modified)
        return ok;
    const std::string before = std::to_string(opened.size);
    return progress.fail(readFailed, path,
                         now.size == opened.size
                             ? "changed while it was read (" + before + " bytes when opened and now, but written to)"
                             : "changed while it was read (" + before + " bytes when opened, " +
                                   std::to_string(now.size) + " now)");
}

FileIdentity fileAt(FileSystem& fs, const std::string& path)
{
    File existing(fs, fs.openRead(path.c_str(), OpenMode::guard));
    FileInfo info;
    return existing.isOpen() && fs.describe(existing.handle(), info) ? info.id : FileIdentity{};
}

std::array<std::uint8_t, iconSysSize> readIconSys(FileSystem& fs, const char* path)
{
    std::array<std::uint8_t, iconSysSize> image{};
    File file(fs, fs.openRead(path, OpenMode::guard));
    if (file.isOpen() && file.read(image.data(), image.size()) < image.size())
        image.fill(0);
    return image;
}

void ContainerLayout::begin(std::span<const std::uint8_t, iconSysSize> iconSys, NameRules rules)
{
    iconName_ = iconNameIn(iconSys);
    rules_ = rules;
    header_ = {};
    at_ = headerSize;
}

ResultCode ContainerLayout::file(std::string_view name, std::uint64_t size, std::string& why)
{
    if (size > UINT32_MAX) {
        why = "4 GiB or more (" + std::to_string(size) + " bytes)";
        return tooLarge;
    }
    record();
    if (noteIconOffsets(name, iconName_, rules_, at_, header_) < 0) {
        why = "its contents would begin past 4 GiB, where the header cannot point";
        return tooLarge;
    }
    at_ += size;
    return ok;
}

ResultCode noteIconOffsets(std::string_view name, std::string_view iconName, NameRules rules, std::uint64_t offset,
                           ArchiveHeader& header)
{
    const bool isIconSys = equalsIgnoringCase(name, "icon.sys", rules);
    const bool isIcon = equalsIgnoringCase(name, iconName, rules);
    if (!isIconSys && !isIcon)
        return ok;
    if (offset > UINT32_MAX)
        return tooLarge;
    if (isIconSys)
        header.iconSysOffset = static_cast<std::uint32_t>(offset);
    if (isIcon)
        header.iconOffset = static_cast<std::uint32_t>(offset);
    return ok;
}

PackWriter::PackWriter(FileSystem& fs, std::string path, Progress& progress)
    : fs_(fs), path_(std::move(path)), progress_(progress)
{
}

PackWriter::~PackWriter()
{
    // Written in place (a device), what was written stays; a replacement goes. A sink
    // is given nothing more once the writing has stopped short.
    if (out_ && !sink_)
        out_->flush();
}

ResultCode PackWriter::containerFailed()
{
    if (sink_) {
        if (std::string why = sink_->failure(); !why.empty())
            return progress_.fail(writeFailed, path_, why);
    }
    return progress_.failSystem(writeFailed, path_, fs_);
}

ResultCode PackWriter::check(FileSystem& fs, const std::string& path, Progress& progress)
{
    PackWriter probe(fs, path, progress);
    return probe.open();
}

ResultCode PackWriter::begin(std::span<const std::uint8_t, iconSysSize> iconSys, std::span<std::uint8_t> lent)
{
    if (!buffer_.obtain(lent))
        return outOfMemory;
    layout_.begin(iconSys, fs_.nameRules());
    if (ResultCode r = open(); r < 0)
        return r;
    file_ = std::make_unique<FileSink>(fs_, container_->file().handle(), growing_);
    out_ = std::make_unique<ContainerWriter>(*file_, buffer_.bytes());
    return out_->write(encodeHeader(ArchiveHeader{})) ? ok : containerFailed();
}

ResultCode PackWriter::beginOn(ContainerSink& sink, const ArchiveHeader& header, const FileIdentity& self,
                               std::span<const std::uint8_t, iconSysSize> iconSys, std::span<std::uint8_t> lent)
{
    if (!buffer_.obtain(lent))
        return outOfMemory;
    layout_.begin(iconSys, fs_.nameRules());
    sink_ = &sink;
    self_ = self;
    promised_ = header;
    out_ = std::make_unique<ContainerWriter>(sink, buffer_.bytes());
    return out_->write(encodeHeader(header)) ? ok : containerFailed();
}

ResultCode PackWriter::open()
{
    // A name taken beforehand holds the writer's own empty file, which alone it replaces.
    FileIdentity judged = only_;
    if (ResultCode r = only_.known ? ok : refuseToReplace(fs_, path_, progress_, judged); r < 0)
        return r;
    container_ = std::make_unique<Replacement>(fs_, path_.c_str(), replaced_);
    // A name taken beforehand must still hold that file: the one the replacement
    // judged it replaces, or, where it could not begin, the one that stands there.
    const auto taken = [&] { return progress_.fail(writeFailed, path_, containerNameTaken); };
    if (!container_->file().isOpen()) {
        const std::string why = fs_.lastError();
        const int code = fs_.lastErrorCode();
        if (only_.known && !fileAt(fs_, path_).sameAs(only_))
            return taken();
        if (isFolderAt(fs_, path_.c_str()))
            return progress_.failNotContainer(writeFailed, path_);
        return progress_.fail(writeFailed, path_, why, code);
    }
    if (only_.known && !replaced_.sameAs(only_)) {
        container_.reset();
        return taken();
    }
    // The replacement replaces only the file it found, and holds it: where that is not
    // the file judged, the name changed between the two, and what the replacement
    // found is judged now. Anything else found then took the name meanwhile.
    if (replaced_.known && !judged.sameAs(replaced_)) {
        FileIdentity found;
        ResultCode r = refuseToReplace(fs_, path_, progress_, found);
        if (r >= 0 && found.known && !found.sameAs(replaced_))
            r = progress_.fail(writeFailed, path_, containerNameTaken);
        if (r < 0) {
            container_.reset();
            return r;
        }
    }
    FileInfo self;
    if (fs_.describe(container_->file().handle(), self)) {
        self_ = self.id;
        // A device is written in place, at its own size.
        growing_ = self.kind == EntryKind::file;
    }
    return ok;
}

ResultCode PackWriter::record(std::string_view name, RecordKind kind)
{
    if (!out_->write(encodeRecord(makeRecord(name, kind, 0))))
        return containerFailed();
    layout_.record();
    return ok;
}

ResultCode PackWriter::folder(std::string_view name) { return record(name, RecordKind::folder); }

ResultCode PackWriter::end() { return record({}, RecordKind::end); }

ResultCode PackWriter::fileRecord(std::string_view name, const std::string& path, std::uint64_t size)
{
    std::string why;
    if (layout_.file(name, size, why) < 0)
        return progress_.fail(tooLarge, path, why);
    return out_->write(encodeRecord(makeRecord(name, RecordKind::file, static_cast<std::uint32_t>(size))))
               ? ok
               : containerFailed();
}

ResultCode PackWriter::file(std::string_view name, const std::string& path, File& in, const FileInfo& opened)
{
    const std::uint64_t size = opened.size;
    if (ResultCode r = fileRecord(name, path, size); r < 0)
        return r;
    const ResultCode copied = out_->copyFrom(in, size, &progress_);
    if (copied == readFailed) {
        const std::string why = fs_.lastError();
        return progress_.fail(readFailed, path,
                              "could not be read in full: " + std::to_string(size) + " bytes were measured" +
                                  (why.empty() ? "" : " (" + why + ")"));
    }
    if (copied < 0)
        return containerFailed();
    // Looked at once more, on the handle read: a file written to meanwhile fails.
    FileInfo now;
    if (!fs_.describe(in.handle(), now))
        return progress_.failSystem(readFailed, path, fs_);
    if (ResultCode r = unchangedWhileRead(path, opened, now, progress_); r < 0)
        return r;
    progress_.moved(size, out_->position());
    return ok;
}

ResultCode PackWriter::file(std::string_view name, const std::string& path, std::span<const std::uint8_t> contents)
{
    if (ResultCode r = fileRecord(name, path, contents.size()); r < 0)
        return r;
    if (!out_->write(contents))
        return containerFailed();
    progress_.moved(contents.size(), out_->position());
    return ok;
}

ResultCode PackWriter::file(std::string_view name, const std::string& path, std::uint64_t size, const Parts& part)
{
    if (ResultCode r = fileRecord(name, path, size); r < 0)
        return r;
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 16)));
    std::string why;
    for (std::uint64_t at = 0; at < size;) {
        const std::span<std::uint8_t> into(chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at)));
        if (!part(at, into, why))
            return progress_.fail(readFailed, path, why);
        if (!out_->write(into))
            return containerFailed();
        at += into.size();
        if (at % CopyBuffer::capacity == 0)
            progress_.copied(at, size, out_->position());
    }
    progress_.moved(size, out_->position());
    return ok;
}

ResultCode PackWriter::finish()
{
    if (sink_) {
        const ArchiveHeader& came = layout_.header();
        if (!out_->flush())
            return containerFailed();
        out_.reset();
        if (came.entryCount != promised_.entryCount || came.iconSysOffset != promised_.iconSysOffset ||
            came.iconOffset != promised_.iconOffset)
            return progress_.fail(writeFailed, path_,
                                  "what was written does not agree with the header it was given first");
        return ok;
    }
    // Each of these can be where a full disk first shows.
    const HeaderBytes final = encodeHeader(layout_.header());
    const bool written = out_->flush() && file_->fit(out_->position()) && fs_.rewind(container_->file().handle()) &&
                         container_->file().write(final.data(), final.size());
    out_.reset();
    if (!written)
        return containerFailed();
    switch (container_->commit()) {
    case CommitStatus::done:
        return ok;
    case CommitStatus::nameTaken:
        return progress_.fail(writeFailed, path_, containerNameTaken);
    case CommitStatus::failed:
        break;
    }
    return containerFailed();
}

}  // namespace kelx
