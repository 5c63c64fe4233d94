// The one writer of containers. Every packer (the "a" command's walk of a folder on
// disk, the library's entry-by-entry writer) hands it entries in container order, so
// records, icon offsets, the header and the replacement of what stood at the name
// follow the same rules for all of them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "container/format.h"
#include "container/io.h"
#include "container/progress.h"
#include "kelx/result.h"
#include "platform/filesystem.h"

namespace kelx {

// The 964-byte image of the icon.sys file at `path`, or zeros when there is none that
// long. Only a regular file is read.
std::array<std::uint8_t, iconSysSize> readIconSys(FileSystem& fs, const char* path);

// The regular file that stands at `path` now, links followed; unknown where none does.
FileIdentity fileAt(FileSystem& fs, const std::string& path);

// Records in `header` that the contents of a file stored as `name` begin at `offset`,
// when it is an icon.sys or the icon file `iconName` (the name the top icon.sys holds
// at byte 260); any case of its ASCII letters, as `rules` read the names
// (equalsIgnoringCase), the last one wins. tooLarge when the offset is past 32 bits.
ResultCode noteIconOffsets(std::string_view name, std::string_view iconName, NameRules rules, std::uint64_t offset,
                           ArchiveHeader& header);

// Where each record and each file's contents stand in a container, and the header
// that follows from them: the one rule for the packers, which write as they go, and
// for a writer to a sink, which must know the header before its first byte goes.
class ContainerLayout {
public:
    // The icon file is the one that `iconSys`, the top icon.sys image, names, matched
    // under `rules`.
    void begin(std::span<const std::uint8_t, iconSysSize> iconSys, NameRules rules);
    // A folder's record, or the end record of a listing.
    void record()
    {
        ++header_.entryCount;
        at_ += recordSize;
    }
    // A file's record, then `size` bytes of contents. tooLarge, with `why` saying
    // why, where the size or the offset the header would note is past 32 bits.
    ResultCode file(std::string_view name, std::uint64_t size, std::string& why);

    const ArchiveHeader& header() const { return header_; }
    // The container's size so far.
    std::uint64_t size() const { return at_; }

private:
    std::string iconName_;
    NameRules rules_ = NameRules::posix;
    ArchiveHeader header_;
    std::uint64_t at_ = headerSize;
};

// Fails with readFailed, noted on `progress` against `path`, where a file read for a
// container changed between its open (`opened`) and the end of its read (`now`): its
// length or its modification time moved, so the bytes read may be torn, part old and
// part new, or cut short of what was added. ok where they agree.
ResultCode unchangedWhileRead(const std::string& path, const FileInfo& opened, const FileInfo& now,
                              Progress& progress);

// Writes one container from entries: after begin(), each folder's entries in order
// (a folder's record, then its own listing), an end() after every listing, the top
// one last, then finish(). Failures are noted on `progress` where they happen: the
// container's own against its path, a file's against the path it was given.
//
// A pack replaces only a kel container (a file that begins with its magic) or an
// empty file: anything else at the name (a document named by mistake: "kel-x a
// report.pdf" beside a folder "report") is the user's, and begin() fails with
// writeFailed, leaving it as it is. The container takes its name only in finish(),
// so a failed or killed pack leaves what stood there; one abandoned unfinished is
// removed, but for a device, which is written in place.
//
// Written to a sink instead (beginOn), the container goes out strictly in order,
// header first, so the header must be known before: the writer lays the container
// out (ContainerLayout) before it begins, and finish() fails where what it wrote
// came to another header.
class PackWriter {
public:
    PackWriter(FileSystem& fs, std::string path, Progress& progress);
    PackWriter(const PackWriter&) = delete;
    PackWriter& operator=(const PackWriter&) = delete;
    ~PackWriter();

    // Opens the container and writes its zero header; the icon file is the one that
    // `iconSys`, the top icon.sys image, names. `lent`, where given, serves as the
    // transfer buffer (see CopyBuffer).
    ResultCode begin(std::span<const std::uint8_t, iconSysSize> iconSys, std::span<std::uint8_t> lent = {});
    // The same, writing to `sink`, which lives as long as the writer, and whose header
    // is `header`; `self` is the sink's identity where it is a file, never packed into
    // itself. Failures of the sink are noted against the writer's path (what the sink
    // is called).
    ResultCode beginOn(ContainerSink& sink, const ArchiveHeader& header, const FileIdentity& self,
                       std::span<const std::uint8_t, iconSysSize> iconSys, std::span<std::uint8_t> lent = {});

    // Whether a container could be begun at `path` now: what begin() checks of the
    // name, with nothing written and the name left as it is.
    static ResultCode check(FileSystem& fs, const std::string& path, Progress& progress);

    // Before begin(): the one file the container may replace, a name taken for it
    // beforehand (FileSystem::takeName). Anything else at the name by then, or nothing,
    // fails begin() with writeFailed and is left as it is.
    void replaceOnly(const FileIdentity& taken) { only_ = taken; }

    // Whether `id` is the container being written or the one it replaces, which is
    // never packed into itself.
    bool isContainer(const FileIdentity& id) const { return id.sameAs(self_) || id.sameAs(replaced_); }

    ResultCode folder(std::string_view name);
    // A file read from `in`, as `opened` described it at its open: one that yields
    // fewer bytes than it had then fails with readFailed, and so does one that changed
    // meanwhile (unchangedWhileRead). `path` names it.
    ResultCode file(std::string_view name, const std::string& path, File& in, const FileInfo& opened);
    // A file of these contents.
    ResultCode file(std::string_view name, const std::string& path, std::span<const std::uint8_t> contents);
    // A file of `size` bytes that `part` gives a part at a time: the bytes from `at`
    // into the whole span it is given, or false, with why in `why`, where it cannot (a
    // container's entry, a member the caller hands over in parts or reads itself).
    using Parts = std::function<bool(std::uint64_t at, std::span<std::uint8_t> into, std::string& why)>;
    ResultCode file(std::string_view name, const std::string& path, std::uint64_t size, const Parts& part);
    // The end of the listing being written.
    ResultCode end();

    // Writes the header's final figures and gives the container its name; to a sink,
    // hands it the last bytes.
    ResultCode finish();

private:
    ResultCode open();
    ResultCode record(std::string_view name, RecordKind kind);
    ResultCode fileRecord(std::string_view name, const std::string& path, std::uint64_t size);
    ResultCode containerFailed();

    FileSystem& fs_;
    std::string path_;
    Progress& progress_;
    CopyBuffer buffer_;
    ContainerLayout layout_;
    FileIdentity self_;
    FileIdentity replaced_;
    FileIdentity only_;
    bool growing_ = false;  // a file the container is written into anew: room is set aside ahead
    std::unique_ptr<Replacement> container_;
    std::unique_ptr<FileSink> file_;  // over the replacement's file
    ContainerSink* sink_ = nullptr;   // the caller's, where it writes to one
    ArchiveHeader promised_;          // the header a sink was given first
    std::unique_ptr<ContainerWriter> out_;
};

}  // namespace kelx
