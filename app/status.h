// The live status line a person sees on a terminal while one file's contents take
// long to move: percent, bytes done of the total, the rate, and for extraction how far
// through the container the run is. It is erased before the next line, so the
// finished screen shows only the ordinary lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include <cstdint>

#include "platform/console.h"

namespace kelx {

// How far the copy of one file's contents has come, and, where a container of known
// size is read, how far through it the run is (containerTotal 0 otherwise).
struct StatusFigures {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t containerDone = 0;
    std::uint64_t containerTotal = 0;
};

// Writes `line` ("42% 1.2 MiB of 3.0 MiB, 8.0 MiB/s; container 40%") into `out`,
// cut to fit; returns its length. `seconds` is how long the file has taken so far.
std::size_t formatStatus(const StatusFigures& status, double seconds, char* out, std::size_t room);

// Decides when the status line shows and how it is drawn and erased. Allocates
// nothing: each refresh is formatted into a fixed buffer.
class StatusLine {
public:
    using Clock = std::chrono::steady_clock;

    // `write` puts raw text on the terminal; `columns` tells its width now (0 where
    // unknown).
    StatusLine(Terminal terminal, void (*write)(std::string_view), std::size_t (*columns)() = standardErrorColumns)
        : terminal_(terminal), write_(write), columns_(columns)
    {
    }

    // A file's contents are moving: shows the line once the file has taken about a
    // second, refreshed a few times a second. `now` is read once per call.
    void transfer(const StatusFigures& status, Clock::time_point now);

    // Another line is about to be written: the status line goes, and the file that
    // line announces starts its own second.
    void erase();

private:
    Terminal terminal_;
    void (*write_)(std::string_view);
    std::size_t (*columns_)();
    Clock::time_point start_{};  // of the current file
    Clock::time_point shown_{};
    std::size_t width_ = 0;  // of the line on screen, 0 when none is
    char line_[160]{};
};

}  // namespace kelx
