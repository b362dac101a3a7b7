#include "platform/linux/refresh_tick.hpp"

#include <gtest/gtest.h>

namespace halvern::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

TEST(RefreshTick, LateWakesKeepTheTicksUntilAWholeRefreshIsMissed) {
    const microseconds refresh(16'666);
    const Clock::time_point t0{};
    struct Case {
        const char* what;
        std::optional<microseconds> tick;  // from t0
        microseconds now;                  // from t0
        microseconds want;                 // from t0
    };
    const Case cases[] = {
        {"the first picture starts the ticks", std::nullopt, microseconds(5'000), microseconds(21'666)},
        {"on time", microseconds(16'666), microseconds(16'666), microseconds(33'332)},
        {"3 ms late: the next tick keeps its place", microseconds(16'666), microseconds(19'666),
         microseconds(33'332)},
        {"just under a refresh late", microseconds(16'666), microseconds(33'331), microseconds(33'332)},
        {"a whole refresh late: again from now", microseconds(16'666), microseconds(33'332), microseconds(49'998)},
        {"long after (a still screen)", microseconds(16'666), microseconds(900'000), microseconds(916'666)},
    };
    for (const Case& c : cases) {
        std::optional<Clock::time_point> tick;
        if (c.tick) tick = t0 + *c.tick;
        EXPECT_EQ(next_refresh_tick(t0 + c.now, tick, refresh), t0 + c.want) << c.what;
    }
    // Sixty pictures each woken 2 ms late take one second, not 1.12 s.
    std::optional<Clock::time_point> tick;
    Clock::time_point now = t0;
    for (int i = 0; i < 60; ++i) {
        tick = next_refresh_tick(now, tick, refresh);
        now = *tick + microseconds(2'000);
    }
    EXPECT_EQ(*tick - t0, refresh * 60);
}

TEST(RefreshTick, AFreshChangeIsTakenJustBeforeItsTickAStaleOneAtTheTick) {
    const microseconds refresh(16'666);
    const microseconds early = early_margin(refresh);
    EXPECT_EQ(early, microseconds(2'000));
    EXPECT_EQ(early_margin(microseconds(6'944)), microseconds(1'736));  // 144 Hz: a quarter refresh
    const Clock::time_point t0{};
    struct Case {
        const char* what;
        std::optional<microseconds> tick;  // from t0
        microseconds now;
        microseconds changed;
        bool ready;
    };
    const Case cases[] = {
        {"the first picture at once", std::nullopt, microseconds(5'000), microseconds(0), true},
        {"at the tick, a change from long before", microseconds(16'666), microseconds(16'666), microseconds(0), true},
        {"a change landing 1 ms before its tick", microseconds(16'666), microseconds(15'700), microseconds(15'666), true},
        {"a change landing right at the margin", microseconds(16'666), microseconds(14'666), microseconds(14'666), true},
        {"a change from before the margin waits for the tick", microseconds(16'666), microseconds(15'000),
         microseconds(14'000), false},
        {"too early, however fresh", microseconds(16'666), microseconds(14'000), microseconds(14'000), false},
    };
    for (const Case& c : cases) {
        std::optional<Clock::time_point> tick;
        if (c.tick) tick = t0 + *c.tick;
        EXPECT_EQ(picture_ready(t0 + c.now, tick, t0 + c.changed, early), c.ready) << c.what;
    }
    // A screen drawing at 120 a second, every other frame landing 1 ms
    // before a tick: each of those is taken as it lands, the ones between
    // are not, and the ticks keep their place (sixty pictures a second).
    std::optional<Clock::time_point> tick = t0 + microseconds(1'000);
    int pictures = 0;
    for (microseconds draw(0); draw < microseconds(999'000); draw += microseconds(8'333)) {
        const Clock::time_point landed = t0 + draw;
        if (!picture_ready(landed, tick, landed, early)) continue;
        EXPECT_EQ(*tick - landed, microseconds(1'000));
        ++pictures;
        tick = next_refresh_tick(landed, tick, refresh);
    }
    EXPECT_EQ(pictures, 60);
    EXPECT_EQ(*tick - t0, microseconds(1'000) + refresh * 60);
}

}  // namespace
}  // namespace halvern::platform::x11
