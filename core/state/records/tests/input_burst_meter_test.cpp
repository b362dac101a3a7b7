/*
 * Feeds arrival times to a meter that reports the largest number of events within 50 ms and the
 * longest gap in whole milliseconds, both since the last take. Taking a window resets both figures
 * but not the last arrival time.
 */
#include "core/state/records/input_burst_meter.hpp"

#include <gtest/gtest.h>

namespace halvern::core::records {
namespace {

using namespace std::chrono_literals;

class BurstMeterTest : public ::testing::Test {
protected:
    // Times are offsets from one hour after the clock's zero.
    void at(base::Duration d) { meter_.record_input_arrival(base::Instant{} + 1h + d); }
    InputBurstMeter meter_;
};

TEST_F(BurstMeterTest, TheFirstEventRecordsNoGap) {
    at(0ms);
    auto w = meter_.take_burst_window();
    EXPECT_EQ(w.burst_50ms, 1u);
    EXPECT_EQ(w.gap_max_ms, 0u);
}

TEST_F(BurstMeterTest, AWindowCoversLessThanFiftyMilliseconds) {
    at(0ms);
    at(10ms);
    at(20ms);
    // 60 ms: the times 0 (60 ms old) and 10 (exactly 50 ms old) leave.
    at(60ms);
    // At 61 ms the times 20, 60 and 61 are in the window, which makes 3; the longest gap is 60 -
    // 20 = 40.
    at(61ms);
    auto w = meter_.take_burst_window();
    EXPECT_EQ(w.burst_50ms, 3u);
    EXPECT_EQ(w.gap_max_ms, 40u);
}

TEST_F(BurstMeterTest, SameTimesCountAndGapsOfTwoSecondsAreIdle) {
    at(0ms);
    at(0ms);
    at(2000ms);
    // One nanosecond below two seconds still counts as a gap and is cut down to 1999 ms.
    at(2000ms + 1999999999ns);
    auto w = meter_.take_burst_window();
    EXPECT_EQ(w.burst_50ms, 2u);
    EXPECT_EQ(w.gap_max_ms, 1999u);
    at(10s);
    EXPECT_EQ(meter_.take_burst_window().gap_max_ms, 0u);  // 6 s: idle
}

TEST_F(BurstMeterTest, ATakeResetsButKeepsTheLastTime) {
    at(0ms);
    at(5ms);
    meter_.take_burst_window();
    auto empty = meter_.take_burst_window();
    EXPECT_EQ(empty.burst_50ms, 0u);
    EXPECT_EQ(empty.gap_max_ms, 0u);
    at(1505ms);
    auto w = meter_.take_burst_window();
    EXPECT_EQ(w.gap_max_ms, 1500u);
    EXPECT_EQ(w.burst_50ms, 1u);  // the ring was emptied by the take
}

TEST_F(BurstMeterTest, ALargeBurstGrowsTheRing) {
    for (int i = 0; i < 1000; ++i) at(std::chrono::microseconds(i * 10));
    at(100ms);
    auto w = meter_.take_burst_window();
    EXPECT_EQ(w.burst_50ms, 1000u);
    // The last burst event is at 9.99 ms, so the gap is 90.01 ms, cut to 90.
    EXPECT_EQ(w.gap_max_ms, 90u);
}

}  // namespace
}  // namespace halvern::core::records
