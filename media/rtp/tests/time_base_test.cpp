#include "media/rtp/time_base.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace pelago {
namespace {

TEST(TimeBase, AnchorAndOffsets) {
    const auto& b = beginning_of_time();
    EXPECT_EQ(to_system_time(b.instant), b.wall);
    EXPECT_EQ(to_system_time(b.instant + std::chrono::milliseconds(1500)) - b.wall, std::chrono::milliseconds(1500));
    halvern::log::ScopedCapture cap;
    EXPECT_EQ(to_system_time(b.instant - std::chrono::seconds(1)), b.wall);
    EXPECT_EQ(cap->count("Time went backwards from beginning_of_time Instant"), 1u);
    // The call's stack trace comes first (its placeholder while traces are off).
    std::size_t warnings = 0;
    for (const auto& r : cap->records()) warnings += r.target == "pelago::util::time_tricks" && r.level == halvern::log::Level::Warn;
    EXPECT_EQ(warnings, 2u);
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

}  // namespace
}  // namespace pelago
