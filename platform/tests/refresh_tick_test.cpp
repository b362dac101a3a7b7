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

}  // namespace
}  // namespace halvern::platform::x11
