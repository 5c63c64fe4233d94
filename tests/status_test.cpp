// The status line a terminal shows during a long copy: its figures, when it shows,
// and that erasing it leaves the screen as a pipe would have it.
#include "app/status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kelx {
namespace {

std::string format(const StatusFigures& status, double seconds)
{
    char line[160];
    return {line, formatStatus(status, seconds, line, sizeof line)};
}

TEST(Status, FiguresReadAsAPersonWouldWriteThem)
{
    struct Case {
        StatusFigures status;
        double seconds;
        const char* line;
    };
    const std::uint64_t mib = 1 << 20;
    const Case cases[] = {
        {{512 * 1024, 2 * mib, 0, 0}, 1.0, " 25% 512.0 KiB of 2.0 MiB, 512.0 KiB/s"},
        {{3 * mib, 3ull << 30, 0, 0}, 2.0, "  0% 3.0 MiB of 3.0 GiB, 1.5 MiB/s"},
        {{5ull << 30, 5ull << 30, 0, 0}, 4.0, "100% 5.0 GiB of 5.0 GiB, 1.2 GiB/s"},
        {{10 * mib, 40 * mib, 30 * mib, 120 * mib}, 2.5, " 25% 10.0 MiB of 40.0 MiB, 4.0 MiB/s; container 25%"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format(c.status, c.seconds), c.line);
    // Cut to fit, never past the room given.
    char small[8];
    EXPECT_EQ(formatStatus(cases[3].status, 1, small, sizeof small), sizeof small - 1);
}

std::string screen;
void record(std::string_view text) { screen += text; }

TEST(Status, ShowsAfterASecondAtAFewRefreshesASecondAndErasesItself)
{
    using namespace std::chrono_literals;
    for (const Terminal terminal : {Terminal::escapes, Terminal::plain, Terminal::none}) {
        SCOPED_TRACE(static_cast<int>(terminal));
        screen.clear();
        StatusLine status(terminal, record);
        status.erase();  // the file's line is about to be written
        const auto start = StatusLine::Clock::now();
        const StatusFigures halfway{1 << 20, 2 << 20, 0, 0};
        status.transfer(halfway, start + 500ms);
        EXPECT_EQ(screen, "");  // a short copy shows nothing
        for (int tick = 0; tick < 20; ++tick)
            status.transfer(halfway, start + 1100ms + tick * 50ms);  // one second of buffers
        const auto drawn = static_cast<std::size_t>(std::count(screen.begin(), screen.end(), '\r'));
        if (terminal == Terminal::none) {
            EXPECT_EQ(screen, "");
            continue;
        }
        EXPECT_GE(drawn, 4u);
        EXPECT_LE(drawn, 5u);
        EXPECT_EQ(screen.substr(0, 5), "\r 50%");
        const std::size_t before = screen.size();
        status.erase();
        const std::string erased = screen.substr(before);
        if (terminal == Terminal::escapes)
            EXPECT_EQ(erased, "\r\x1b[K");
        else
            EXPECT_EQ(erased, std::string(1, '\r').append(erased.size() - 2, ' ').append(1, '\r'));
        // Nothing more to erase once it is gone.
        status.erase();
        EXPECT_EQ(screen.size(), before + erased.size());
    }
}

}  // namespace
}  // namespace kelx
