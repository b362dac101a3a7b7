#include "media/rtp/time_base.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace pelago {
namespace {

TEST(TimeBase, AnchorAndOffsets) {
    const halvern::base::ManualClock clock;
    const BeginningOfTime b = beginning_of_time(clock);
    EXPECT_EQ(b.instant, already_happened());
    // The anchor's wall time lies as far before the clock's wall reading as
    // the anchor lies before its monotonic reading.
    EXPECT_EQ(to_system_time(b, clock.now()).time_since_epoch(), std::chrono::milliseconds(clock.wall_unix_ms()));
    EXPECT_EQ(to_system_time(b, b.instant), b.wall);
    EXPECT_EQ(to_system_time(b, b.instant + std::chrono::milliseconds(1500)) - b.wall, std::chrono::milliseconds(1500));
    halvern::log::ScopedCapture cap;
    EXPECT_EQ(to_system_time(b, b.instant - std::chrono::seconds(1)), b.wall);
    EXPECT_EQ(cap->count("Time went backwards from beginning_of_time Instant"), 1u);
    // The call's stack trace comes first (its placeholder while traces are off).
    std::size_t warnings = 0;
    for (const auto& r : cap->records()) warnings += r.target == "pelago::util::time_tricks" && r.level == halvern::log::Level::Warn;
    EXPECT_EQ(warnings, 2u);
}

TEST(TimeBase, EachSessionKeepsTheAnchorOfItsOwnClock) {
    halvern::base::ManualClock one(1'700'000'000'000);
    halvern::base::ManualClock two(1'800'000'000'000);
    two.advance(std::chrono::minutes(5));
    const BeginningOfTime a = beginning_of_time(one);
    const BeginningOfTime b = beginning_of_time(two);
    EXPECT_EQ(to_system_time(a, one.now()).time_since_epoch(), std::chrono::milliseconds(1'700'000'000'000));
    EXPECT_EQ(to_system_time(b, two.now()).time_since_epoch(),
              std::chrono::milliseconds(1'800'000'000'000) + std::chrono::minutes(5));
    // Later jumps of a wall clock do not move an anchor already made.
    one.set_wall_unix_ms(0);
    one.advance(std::chrono::seconds(2));
    EXPECT_EQ(to_system_time(a, one.now()).time_since_epoch(), std::chrono::milliseconds(1'700'000'002'000));
}

TEST(TimeBase, NtpConversion) {
    constexpr std::uint64_t unix_secs = 2'208'988'800ULL;
    EXPECT_EQ(ntp_to_system_time(unix_secs << 32), SystemTime{});
    EXPECT_EQ(ntp_to_system_time(((unix_secs + 1) << 32) + (1ULL << 31)).time_since_epoch(),
              std::chrono::milliseconds(1500));
    EXPECT_EQ(ntp_to_system_time(0), SystemTime{});
    SystemTime t(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250));
    EXPECT_EQ(ntp_to_system_time(system_time_to_ntp(t)), t);
}

TEST(TimeBase, NtpRoundTripIsExactAcrossTheseYears) {
    // 2025-26 timestamps carry about 477 ns of fraction in a double's
    // mantissa: a conversion through floating point moves most of them.
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    int moved = 0;
    for (int i = 0; i < 20'000; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        const auto ticks = 17'356'000'000'000'000LL + static_cast<std::int64_t>(x % 630'720'000'000'000ULL);
        const SystemTime t{std::chrono::nanoseconds(ticks * 100)};
        moved += ntp_to_system_time(system_time_to_ntp(t)) != t;
    }
    EXPECT_EQ(moved, 0);
}

}  // namespace
}  // namespace pelago
