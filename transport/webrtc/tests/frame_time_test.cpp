/*
 * Checks how a frame's wall-clock capture time maps to the peer's own clock and to 90 kHz media
 * time, mostly at the edges.
 */
#include "transport/webrtc/frame_time.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace halvern::transport::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(FrameTime, TheCaptureIsPlacedTheFramesAgeBeforeNow) {
    base::ManualClock clock;  // wall 1,700,000,000,000 ms
    const base::Instant now = clock.now();
    const std::int64_t wall = clock.wall_unix_ms();
    struct Row {
        std::uint64_t capture_ms;
        base::Duration before_now;
    } rows[] = {
        {static_cast<std::uint64_t>(wall) - 40, 40ms},
        {static_cast<std::uint64_t>(wall), 0ms},
        {static_cast<std::uint64_t>(wall) + 5, 0ms},  // stamped ahead of our clock: no age
    };
    for (const Row& row : rows) {
        auto at = capture_instant(now, wall, row.capture_ms);
        EXPECT_EQ(now - at, row.before_now) << row.capture_ms;
        // Never decades ahead of the peer's own clock.
        EXPECT_LE(at, now);
    }
    // As an unsigned number, -1 would be 2^64 - 1 and the frame would look immensely old; the
    // result must be now instead.
    EXPECT_EQ(capture_instant(now, -1, 5), now);  // a wall clock before 1970
}

TEST(FrameTime, MediaTimeSaturatesWhereTheLoggedTimestampWraps) {
    EXPECT_EQ(media_time_90k(1'000), 90'000u);
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // The smallest input whose product overflows: times 90 it would wrap to 74.
    EXPECT_EQ(media_time_90k(kMax / 90 + 1), kMax);
    // The product is 153,000,000,000,000; its low 32 bits, 380,014,592, are the expected
    // timestamp.
    EXPECT_EQ(rtp_ts_of(1'700'000'000'000), static_cast<std::uint32_t>(1'700'000'000'000ull * 90));
}

}  // namespace
}  // namespace halvern::transport::webrtc
