// The walks' only output: a line before each folder is entered and before each file is
// opened, so a failure's closing line follows the line of the entry it struck.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "container/io.h"
#include "platform/filesystem.h"

namespace kelx {

// How far the copy of one file's contents has come, and, where the command reads a
// container of known size, how far through it the run is (containerTotal 0 otherwise).
struct TransferStatus {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t containerDone = 0;
    std::uint64_t containerTotal = 0;
};

// Where text goes. The front end points it at the console; tests keep it.
class TextSink {
public:
    virtual ~TextSink() = default;
    virtual void write(std::string_view text) = 0;
    // Told once per transfer buffer while a file's contents move, after that file's
    // progress line; a console may show it, and must erase it before the next line.
    virtual void transfer(const TransferStatus&) {}
    // Told of each folder and file by its path as the file system takes it, before
    // its progress line: for a sink that wants the path rather than the text.
    virtual void entry(bool /*folder*/, std::string_view /*path*/) {}
    // Told once, of the first failure: what it struck (a path as the file system
    // takes it) and why (the system's words, or the rule that was broken), with the
    // system's number for it where there is one.
    virtual void failed(std::string_view /*path*/, std::string_view /*reason*/, int /*systemCode*/) {}
    // True where nothing written is kept, so that no line need be made for it.
    virtual bool discards() const { return false; }
    // Hands on what is still buffered; false when some text could not be written.
    virtual bool flush() { return true; }
};

class Progress final : public CopyObserver {
public:
    // `rules` say how names show: see appendDisplayable.
    Progress(TextSink& sink, NameRules rules) : sink_(sink), rules_(rules) {}

    // The size of the container being read, 0 where it is not known (a FIFO).
    void setContainerSize(std::uint64_t size) { containerTotal_ = size; }

    void copied(std::uint64_t done, std::uint64_t total, std::uint64_t containerAt) override
    {
        sink_.transfer({done, total, containerTotal_ ? containerAt : 0, containerTotal_});
    }

    void say(std::string_view text) { sink_.write(text); }

    // Notes that `code` struck `path` for `reason`, unless an earlier failure was
    // noted (the innermost step fails first); returns `code`, so a step can end with
    // it.
    ResultCode fail(ResultCode code, std::string_view path, std::string_view reason, int systemCode = 0)
    {
        if (!failed_) {
            failed_ = true;
            sink_.failed(path, reason, systemCode);
        }
        return code;
    }
    // The same, with the file system's words for the call that just failed.
    ResultCode failSystem(ResultCode code, std::string_view path, const FileSystem& fs)
    {
        return fail(code, path, fs.lastError(), fs.lastErrorCode());
    }
    void folder(std::string_view path)  // [./save]
    {
        sink_.entry(true, path);
        line("[", path, "]\n");
    }
    void file(std::string_view path)  // "./save/a.ico"
    {
        sink_.entry(false, path);
        line("\"", path, "\"\n");
    }

private:
    void line(std::string_view open, std::string_view path, std::string_view close);

    TextSink& sink_;
    NameRules rules_;
    std::uint64_t containerTotal_ = 0;
    bool failed_ = false;
    std::string line_;  // reused, so a walk allocates only while paths grow
};

}  // namespace kelx
