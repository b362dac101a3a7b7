/*
 * Checks frame pacing with made-up instants, both against a known due time and for a first frame
 * that has none, so no clock is read.
 */
#include "capture/pace/pace.hpp"

#include <gtest/gtest.h>

namespace halvern::capture {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(PaceFrame, KeepsSkipsAndMovesTheSchedule) {
    const base::Instant due = base::Instant{} + std::chrono::seconds(100);
    struct Row {
        const char* what;
        std::uint32_t fps;
        nanoseconds offset;  // arrival relative to the due time
        bool keep;
        nanoseconds next;  // next due relative to the old due time
    };
    const auto i30 = microseconds(33'333);
    const auto i120 = microseconds(8'333);
    // The rows sit on both sides of the tolerance. At 30 fps a quarter interval is 8,333.25
    // microseconds, so the 4 ms cap applies; at 120 fps it is 2,083.25 microseconds, so 2,083,250
    // ns early is kept and one nanosecond more is skipped.
    const Row rows[] = {
        {"30 fps, 8 ms early", 30, -milliseconds(8), false, nanoseconds(0)},
        {"30 fps, 3 ms early", 30, -milliseconds(3), true, i30},
        {"30 fps, exactly 4 ms early", 30, -milliseconds(4), true, i30},
        {"30 fps, on time", 30, nanoseconds(0), true, i30},
        {"30 fps, 10 ms late keeps the phase", 30, milliseconds(10), true, i30},
        {"30 fps, 40 ms late restarts from the arrival", 30, milliseconds(40), true, milliseconds(40) + i30},
        {"120 fps, 3 ms early: the tolerance is a quarter interval", 120, -milliseconds(3), false, nanoseconds(0)},
        {"120 fps, at the quarter", 120, -nanoseconds(2'083'250), true, i120},
        {"120 fps, just past the quarter", 120, -nanoseconds(2'083'251), false, nanoseconds(0)},
    };
    for (const Row& row : rows) {
        auto d = pace_frame(due + row.offset, due, pacing_interval(row.fps));
        EXPECT_EQ(d.keep, row.keep) << row.what;
        // Ends the test here when there is no due time, since the next check dereferences it.
        ASSERT_TRUE(d.next_due) << row.what;
        EXPECT_EQ(*d.next_due - due, row.next) << row.what;
    }
}

TEST(PaceFrame, TheFirstFrameIsKeptAndRatesBelowOneGiveASecond) {
    const base::Instant now = base::Instant{} + std::chrono::seconds(5);
    auto d = pace_frame(now, std::nullopt, pacing_interval(60));
    EXPECT_TRUE(d.keep);
    // 1,000,000 / 60 is cut to 16,666 whole microseconds, counted from the arrival as there was no
    // due time.
    EXPECT_EQ(*d.next_due - now, microseconds(16'666));
    EXPECT_EQ(pacing_interval(0), std::chrono::seconds(1));
    EXPECT_EQ(pacing_interval(1), std::chrono::seconds(1));
}

}  // namespace
}  // namespace halvern::capture
