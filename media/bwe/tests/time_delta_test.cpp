// Signed durations and instants of the estimator, with the stack's sentinels.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "media/bwe/time_delta.hpp"

namespace pelago::bwe {
namespace {

using namespace std::chrono_literals;
using K = TimeDelta::Kind;

// Infinity compares equal to itself and stays infinite times 1000, so one expected value serves
// both the seconds and the milliseconds check.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(TimeDelta, SignsSumsAndHalves) {
    EXPECT_EQ(TimeDelta::of(-3ms).kind(), K::Negative);
    EXPECT_EQ(TimeDelta::of(-3ms).magnitude(), 3ms);
    // Equality compares kind and magnitude, so this also pins zero to the Positive kind.
    EXPECT_EQ(TimeDelta::of(0ms), TimeDelta::zero());
    EXPECT_EQ(TimeDelta::of(5ms) + TimeDelta::of(-7ms), TimeDelta::of(-2ms));
    EXPECT_EQ(TimeDelta::of(3s) + TimeDelta::positive_infinity(), TimeDelta::positive_infinity());
    EXPECT_EQ(TimeDelta::negative_infinity() + TimeDelta::of(3s), TimeDelta::negative_infinity());
    // Whole seconds halve with their odd second carried into the nanoseconds.
    EXPECT_EQ(TimeDelta::of(3s + 1ns).half(), TimeDelta::of(1500ms));
    // The magnitude is halved and the sign kept: 5 ms becomes 2500 us, still negative.
    EXPECT_EQ(TimeDelta::of(-5ms).half(), TimeDelta::of(-2500us));
    EXPECT_TRUE(TimeDelta::of(10ms + 1ns).is_positive_span_above(10ms));
    // The bound is strict: a span equal to it is not above it.
    EXPECT_FALSE(TimeDelta::of(10ms).is_positive_span_above(10ms));
}

TEST(TimeDelta, SecondsAndTheSentinels) {
    const Instant t = Instant{} + std::chrono::hours(10);
    struct Row {
        const char* name;
        Instant later;
        Instant earlier;
        double secs;
    };
    const Row rows[] = {
        {"real", t + 1500ms, t, 1.5},
        {"backwards", t, t + 250ms, -0.25},
        {"never minus now", not_happening(), t, kInf},
        {"now minus long ago", t, already_happened(), kInf},
        {"long ago minus now", already_happened(), t, -kInf},
        {"now minus never", t, not_happening(), -kInf},
    };
    // 1.5 and -0.25 are exact in binary, so plain equality is enough here.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(signed_duration_secs(delta_between(row.later, row.earlier)), row.secs);
        EXPECT_EQ(ms_between(row.later, row.earlier), 1000 * row.secs);
    }
}

TEST(InstantAddDelta, LeavesTheSentinelsAlone) {
    const Instant t = Instant{} + std::chrono::hours(10);
    EXPECT_EQ(instant_add_delta(t, 5ms), t + 5ms);
    EXPECT_EQ(instant_add_delta(not_happening(), 5ms), not_happening());
    EXPECT_EQ(instant_add_delta(already_happened(), -5ms), already_happened());
    // A sentinel would return before the checked addition, so the operand is a real instant just
    // below the maximum; one hour more leaves the clock's range. The death test runs the call in a
    // child process and matches its error output.
    EXPECT_DEATH((void)instant_add_delta(Instant::max() - 1ns, 1h), "overflow when adding duration to instant");
}

}  // namespace
}  // namespace pelago::bwe
