#include "app/status.h"

#include <algorithm>
#include <cstdio>

namespace kelx {
namespace {

constexpr auto firstAfter = std::chrono::seconds(1);
constexpr auto refreshEvery = std::chrono::milliseconds(250);

// A byte count in KiB, MiB or GiB, one decimal.
int formatBytes(char* out, std::size_t room, double bytes)
{
    static constexpr const char* units[] = {"KiB", "MiB", "GiB"};
    double value = bytes / 1024;
    int unit = 0;
    while (unit < 2 && value >= 1024) {
        value /= 1024;
        ++unit;
    }
    return std::snprintf(out, room, "%.1f %s", value, units[unit]);
}

}  // namespace

std::size_t formatStatus(const StatusFigures& status, double seconds, char* out, std::size_t room)
{
    std::size_t used = 0;
    const auto put = [&](int n) {
        if (n > 0)
            used = std::min(room - 1, used + static_cast<std::size_t>(n));
    };
    const auto percent = [](std::uint64_t done, std::uint64_t total) {
        return total ? static_cast<unsigned>(done * 100 / total) : 100u;
    };
    put(std::snprintf(out, room, "%3u%% ", percent(status.done, status.total)));
    put(formatBytes(out + used, room - used, static_cast<double>(status.done)));
    put(std::snprintf(out + used, room - used, " of "));
    put(formatBytes(out + used, room - used, static_cast<double>(status.total)));
    put(std::snprintf(out + used, room - used, ", "));
    put(formatBytes(out + used, room - used, seconds > 0 ? static_cast<double>(status.done) / seconds : 0));
    put(std::snprintf(out + used, room - used, "/s"));
    if (status.containerTotal)
        put(std::snprintf(out + used, room - used, "; container %u%%",
                          percent(status.containerDone, status.containerTotal)));
    return used;
}

void StatusLine::transfer(const StatusFigures& status, Clock::time_point now)
{
    if (terminal_ == Terminal::none)
        return;
    if (now - start_ < firstAfter || (width_ && now - shown_ < refreshEvery))
        return;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    line_[0] = '\r';
    // Narrower than the terminal, whatever its width now: a line that wrapped would
    // leave a row behind at every refresh. Two columns stay free for the "^C" the
    // terminal echoes at Ctrl-C, so that the line it stands on is still the one to
    // erase.
    const std::size_t columns = columns_();
    const std::size_t room = columns > 3 ? std::min(sizeof line_ - 1, columns - 2) : sizeof line_ - 1;
    std::size_t length = 1 + formatStatus(status, seconds, line_ + 1, room);
    const std::size_t width = length - 1;
    if (terminal_ == Terminal::escapes) {
        write_({line_, length});
        write_("\x1b[K");
    } else {
        // Spaces over whatever is left of a longer line before it.
        while (length - 1 < width_ && length < sizeof line_)
            line_[length++] = ' ';
        write_({line_, length});
    }
    width_ = width;
    shown_ = now;
    noteStatusLine(terminal_, width_);
}

void StatusLine::erase()
{
    if (terminal_ == Terminal::none)
        return;
    start_ = Clock::now();
    if (!width_)
        return;
    if (terminal_ == Terminal::escapes) {
        write_("\r\x1b[K");
    } else {
        std::fill(line_ + 1, line_ + 1 + std::min(width_, sizeof line_ - 2), ' ');
        line_[0] = '\r';
        line_[1 + std::min(width_, sizeof line_ - 2)] = '\r';
        write_({line_, std::min(width_, sizeof line_ - 2) + 2});
    }
    width_ = 0;
    noteStatusLine(terminal_, 0);
}

}  // namespace kelx
