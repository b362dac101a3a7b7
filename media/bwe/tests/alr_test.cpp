// The interval budget and the application-limited detector.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "base/log/capture_sink.hpp"
#include "media/bwe/alr_detector.hpp"

namespace pelago::bwe {
namespace {

using namespace std::chrono_literals;

// These tests drive the byte budget directly with spent bytes and elapsed time, then through the
// detector, which sets the budget's target to 65% of the estimate and compares the ratio of bytes
// remaining to the maximum with its enter and exit thresholds. Expected values are exact, so a
// change to the share, the 500 ms window or the rounding shows up here.
constexpr const char* kAlrTarget = "pelago::bwe_::alr_detector::detector";

TEST(IntervalBudget, CarriesUnspentBudgetUpTo500Ms) {
    IntervalBudget b(650'000, true);
    // 650,000 bit/s over 500 ms is 325,000 bits, or 40,625 bytes.
    EXPECT_EQ(b.max_bytes(), 40'625);
    b.update(0, 200ms);
    EXPECT_EQ(b.bytes_remaining(), 16'250);
    b.update(0, 400ms);
    // 16,250 left plus a 32,500 refill would be 48,750, so the cap applies.
    EXPECT_EQ(b.bytes_remaining(), 40'625) << "at most 500 ms of the target";
    b.update(100'000, 0ms);
    EXPECT_EQ(b.bytes_remaining(), -40'625) << "at least minus the maximum";
    b.update(0, -5ms);
    EXPECT_EQ(b.bytes_remaining(), -40'625) << "time never runs back";
}

TEST(IntervalBudget, WithoutCarryOverOnlyTheRefillRemains) {
    IntervalBudget b(650'000, false);
    b.update(0, 200ms);
    b.update(0, 100ms);
    // The 16,250 bytes left from the first update are dropped; 100 ms at 650,000 bit/s refills
    // 8,125.
    EXPECT_EQ(b.bytes_remaining(), 8'125);
}

TEST(IntervalBudget, ANewTargetClampsWhatRemains) {
    IntervalBudget b(650'000, true);
    b.update(0, 1s);
    b.set_target_rate(65'000);
    // Half a second at 65,000 bit/s is 4,062.5 bytes, which rounds up.
    EXPECT_EQ(b.max_bytes(), 4'063);
    EXPECT_EQ(b.bytes_remaining(), 4'063);
    b.set_target_rate(0);
    EXPECT_EQ(b.ratio(), 0) << "an empty budget has no ratio";
}

// A target that is not a number holds nothing; one without bound holds as
// much as the budget's sums can carry. Either way they never overflow.
TEST(IntervalBudget, TargetsThatAreNotFiniteStayInRange) {
    IntervalBudget nan_budget(std::numeric_limits<double>::quiet_NaN(), true);
    nan_budget.update(1'000, 1s);
    nan_budget.update(1'000, 1s);
    EXPECT_EQ(nan_budget.max_bytes(), 0);
    EXPECT_EQ(nan_budget.bytes_remaining(), 0);
    EXPECT_EQ(nan_budget.ratio(), 0);

    IntervalBudget unbounded(650'000, true);
    unbounded.set_target_rate(std::numeric_limits<double>::infinity());
    for (int i = 0; i < 3; ++i) unbounded.update(0, 1s);
    EXPECT_GT(unbounded.max_bytes(), 0);
    EXPECT_EQ(unbounded.bytes_remaining(), unbounded.max_bytes());
    // The largest possible byte count must land on the lower bound, not wrap around in the signed
    // sum.
    unbounded.update(std::numeric_limits<std::uint64_t>::max(), 0ms);
    EXPECT_EQ(unbounded.bytes_remaining(), -unbounded.max_bytes());
}

TEST(AlrDetector, EntersWhenIdleAndLeavesOnlyBelowHalf) {
    halvern::log::ScopedCapture cap;
    const Instant t0 = Instant{} + std::chrono::hours(1);
    AlrDetector d(0);
    d.set_estimate(1'000'000);
    EXPECT_EQ(d.budget().target_rate(), 650'000);
    EXPECT_EQ(d.budget().max_bytes(), 40'625);

    d.alr_detector_update(0, t0);
    EXPECT_FALSE(d.in_region()) << "the first call only starts the clock";
    d.alr_detector_update(0, t0 + 500ms);
    EXPECT_DOUBLE_EQ(d.budget().ratio(), 1.0);
    ASSERT_TRUE(d.in_region());
    EXPECT_EQ(d.started_at(), t0 + 500ms);
    EXPECT_EQ(cap->find(kAlrTarget, "ALR: Entered ALR state (ratio=1.000 > threshold=0.800)").size(), 1u);

    // The instant stays the same, so nothing refills: 40,625 - 16,000 leaves 24,625, which lies
    // between the two thresholds and keeps the state.
    d.alr_detector_update(16'000, t0 + 500ms);  // ratio 0.61
    EXPECT_TRUE(d.in_region());
    // 18,625 of 40,625 bytes remain, now under 0.5.
    d.alr_detector_update(6'000, t0 + 500ms);  // ratio 0.46
    EXPECT_FALSE(d.in_region());
    EXPECT_EQ(cap->find(kAlrTarget, "ALR: Exited ALR state (ratio=0.458 < threshold=0.500)").size(), 1u);
}

TEST(AlrDetector, StartsWithTheStartBitrate) {
    AlrDetector d(2'000'000);
    EXPECT_EQ(d.budget().target_rate(), 1'300'000);
    EXPECT_EQ(d.budget().max_bytes(), 81'250);
    // The start bitrate sizes the budget (65% of it) but does not count as a target already given.
    EXPECT_FALSE(d.last_target());
}

}  // namespace
}  // namespace pelago::bwe
