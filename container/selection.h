// Which entries an extraction makes, and the folders it makes only for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelx/result.h"

namespace kelx {

// Which entries to extract: asked of each by its path below the top folder, with "/"
// between components whatever the platform. A folder not wanted is still made when
// something wanted comes inside it.
class EntryFilter {
public:
    virtual bool wants(std::string_view path, bool folder) = 0;

protected:
    ~EntryFilter() = default;
};

// The entries a filter wants, and the folders passed over: entered by the walk but
// not made, until the first entry wanted inside them comes. Those are always the
// innermost folders the walk is inside, since nothing is made inside a folder not
// made. Without a filter every entry is wanted and nothing is passed over.
class SelectedEntries {
public:
    SelectedEntries(EntryFilter* filter, char separator) : filter_(filter), separator_(separator) {}

    // Whether every entry is wanted.
    bool all() const { return filter_ == nullptr; }

    // The top folder's path is `length` bytes long: what follows it is asked about.
    void top(std::size_t length) { topLength_ = length; }

    // Whether the entry at `path`, a folder or a file, is wanted.
    bool wanted(const std::string& path, bool isFolder);

    // The walk enters the folder at a path `pathEnd` bytes long, whose record stands at
    // `recordAt`, not wanted: it is made only once something wanted comes inside it.
    void passOver(std::size_t pathEnd, std::uint64_t recordAt) { passedOver_.push_back({pathEnd, recordAt}); }

    // The walk leaves its innermost folder: true where that was one passed over, and
    // so never made.
    bool leave();

    // Whether the innermost folder the walk is in was passed over, and where its path
    // ends.
    bool passingOver() const { return !passedOver_.empty(); }
    std::size_t innermostEnd() const { return passedOver_.back().pathEnd; }

    // Makes the folders passed over that lead to `path`, outermost first, through
    // `make(folderPath, recordAt)`, each once; stops at the first failure and returns it.
    template <typename Make>
    ResultCode makePassedOver(const std::string& path, Make make)
    {
        if (passedOver_.empty())
            return ok;
        making_.swap(passedOver_);
        passedOver_.clear();
        for (const PassedOver& folder : making_) {
            if (ResultCode r = make(path.substr(0, folder.pathEnd), folder.recordAt); r < 0)
                return r;
        }
        return ok;
    }

private:
    EntryFilter* filter_;
    char separator_;
    std::size_t topLength_ = 0;
    std::string relative_;  // the path asked about, kept for its allocation
    struct PassedOver {
        std::size_t pathEnd = 0;   // where its path ends
        std::uint64_t recordAt = 0;  // where its record stands, for refusing its name
    };
    std::vector<PassedOver> passedOver_;  // outermost first
    std::vector<PassedOver> making_;
};

}  // namespace kelx
