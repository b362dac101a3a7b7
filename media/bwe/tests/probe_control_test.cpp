// The probe controller's triggers, stepped as the session's timer would.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "media/bwe/probe_control.hpp"

namespace pelago::bwe {
namespace {

using namespace std::chrono_literals;

class Probing : public ::testing::Test {
protected:
    // Steps until nothing more starts; gives what started.
    std::vector<ProbeClusterConfig> step(Duration at, double desired, bool can_probe = true) {
        now = t0 + at;
        std::vector<ProbeClusterConfig> started;
        while (auto c = pc.step(now, can_probe, desired)) started.push_back(*c);
        return started;
    }
    static std::vector<double> rates(const std::vector<ProbeClusterConfig>& v) {
        std::vector<double> r;
        for (const auto& c : v) r.push_back(c.target_bitrate);
        return r;
    }
    // One exponential probe at `rate` started.
    static void expect_one_exponential(const std::vector<ProbeClusterConfig>& started, double rate) {
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].kind, ProbeKind::Exponential);
        EXPECT_DOUBLE_EQ(started[0].target_bitrate, rate);
    }
    // Opens with the initial probes at `estimate` (cause 2: delay-based).
    void open(double estimate, double desired) {
        pc.note_estimate(estimate, 2);
        ASSERT_EQ(step(0s, desired).size(), 2u);
    }

    Instant t0 = Instant{} + std::chrono::hours(4);
    Instant now = t0;
    ProbeControl pc;
};

TEST_F(Probing, OpensAtThreeAndSixTimesTheEstimateCappedAtTwiceTheDesired) {
    struct Row {
        double desired;
        std::vector<double> expected;
    };
    const std::vector<Row> rows = {{3'000'000, {3'000'000, 6'000'000}}, {1'000'000, {2'000'000, 2'000'000}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.desired);
        ProbeControl fresh;
        pc = fresh;
        pc.note_estimate(1'000'000, 2);
        const auto started = step(0s, row.desired);
        EXPECT_EQ(rates(started), row.expected);
        ASSERT_EQ(started.size(), 2u);
        EXPECT_EQ(started[0].kind, ProbeKind::Initial);
        EXPECT_EQ(started[0].cluster, TwccClusterId{0});
        EXPECT_EQ(started[1].cluster, TwccClusterId{1});
        EXPECT_EQ(started[0].target_duration, 15ms);
        EXPECT_EQ(started[0].min_packet_count, 5u);
        EXPECT_EQ(started[0].min_probe_delta, 2ms);
    }
}

TEST_F(Probing, ADesiredBitrateOf2000QueuesNothing) {
    pc.note_estimate(1'000'000, 2);
    EXPECT_TRUE(step(0s, 2000).empty()) << "cap 4000 < 5000";
    EXPECT_TRUE(pc.never_probed());
}

TEST_F(Probing, NoTriggerWhileOverusedOrLossDecreasing) {
    for (std::uint8_t cause : {std::uint8_t{1}, ProbeControl::kCauseDelayOveruse}) {
        SCOPED_TRACE(int{cause});
        ProbeControl fresh;
        pc = fresh;
        pc.note_estimate(1'000'000, cause);
        EXPECT_TRUE(step(0s, 3'000'000).empty());
        EXPECT_TRUE(pc.never_probed());
    }
}

TEST_F(Probing, NothingWithoutAKnownEstimateOrWhenItCannotProbe) {
    EXPECT_TRUE(step(0s, 3'000'000).empty()) << "no estimate yet";
    pc.note_estimate(1'000'000, 2);
    EXPECT_TRUE(step(1ms, 3'000'000, false).empty());
    EXPECT_FALSE(pc.started());
    EXPECT_FALSE(pc.known_estimate()) << "disabling forgets the estimate";
}

TEST_F(Probing, DisablingStartsAgainFromTheOpening) {
    open(1'000'000, 3'000'000);
    EXPECT_FALSE(pc.never_probed());
    (void)step(10ms, 3'000'000, false);
    EXPECT_TRUE(pc.never_probed());
    EXPECT_TRUE(pc.pending().empty());
    pc.note_estimate(1'200'000, 2);
    const auto again = step(20ms, 3'000'000);
    EXPECT_EQ(rates(again), (std::vector<double>{3'600'000, 6'000'000}));
    EXPECT_EQ(again[0].cluster, TwccClusterId{2}) << "cluster ids keep counting";
}

TEST_F(Probing, ExponentialWhileProbesKeepFindingMore) {
    open(1'000'000, 10'000'000);
    // The second opening probe (6 Mbit/s) found 4.5: above 0.7 x 6.
    pc.note_estimate(4'500'000, 2);
    EXPECT_EQ(rates(step(100ms, 10'000'000)), (std::vector<double>{9'000'000}));
    // A probe that finds less than 0.7 x its rate ends the climb.
    pc.note_estimate(6'000'000, 2);
    EXPECT_TRUE(step(200ms, 10'000'000).empty());
}

// The path gave the last probe less than the threshold it set: the chain
// ends there, and probes again once the estimate has grown past 0.7 of the
// probe the result itself calls for (twice it), not 0.7 of the refused
// rate. A result for an earlier probe changes nothing.
TEST_F(Probing, AProbeThePathRefusedIsProbedFurtherFromWhatItGave) {
    open(1'000'000, 10'000'000);  // 3 and 6 Mbit/s, clusters 0 and 1
    pc.note_probe_result(TwccClusterId{0}, 900'000);
    pc.note_estimate(1'500'000, 2);
    EXPECT_TRUE(step(1s, 10'000'000).empty()) << "under 0.7 x 6 Mbit/s";
    pc.note_probe_result(TwccClusterId{1}, 1'400'000);
    pc.note_estimate(1'900'000, 2);
    EXPECT_TRUE(step(2s, 10'000'000).empty()) << "under 0.7 x 2 x 1.4 Mbit/s";
    pc.note_estimate(2'000'000, 2);
    expect_one_exponential(step(3s, 10'000'000), 4'000'000);
}

TEST_F(Probing, ExponentialWhileTheLossControllerIncreasesUsesItsScale) {
    open(1'000'000, 10'000'000);
    pc.note_estimate(4'500'000, 0);
    const auto started = step(100ms, 10'000'000);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_DOUBLE_EQ(started[0].target_bitrate, 4'500'000 * 1.5 * 1.05);
}

TEST_F(Probing, PeriodicallyInTheApplicationLimitedRegion) {
    open(1'000'000, 3'000'000);
    pc.follow_alr(t0 + 1s, t0 + 1s);
    EXPECT_TRUE(step(2s, 3'000'000).empty()) << "a recent opening";
    EXPECT_TRUE(step(4900ms, 3'000'000).empty()) << "less than 5 s after the last probe";
    const auto started = step(5s, 3'000'000);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].kind, ProbeKind::PeriodicAlr);
    EXPECT_EQ(started[0].target_bitrate, 6'000'000);
    EXPECT_EQ(pc.probe_control_timeout(t0 + 5s), t0 + 10s) << "the 5 s timer in the region";
}

TEST_F(Probing, InTheRegionARisingDesiredBitrateIsProbed) {
    open(1'000'000, 1'500'000);
    pc.follow_alr(t0 + 1s, t0 + 1s);
    EXPECT_TRUE(step(2s, 1'500'000).empty()) << "a recent opening";
    (void)step(2100ms, 1'500'000);  // remembers the desired bitrate
    const auto started = step(2200ms, 1'800'000);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].kind, ProbeKind::IncreaseAlr);
    EXPECT_EQ(started[0].target_bitrate, 1'800'000) << "min(D, 2 e, cap)";
}

// An estimate that falls from 1,000,000 to 600,000 within one step while in
// the region, 6 s after the last probe.
TEST_F(Probing, ALargeDropInTheRegionIsProbedBack) {
    open(1'000'000, 3'000'000);
    pc.follow_alr(t0 + 500ms, t0 + 500ms);
    pc.note_estimate(1'000'000, 2);
    (void)step(4s, 3'000'000);
    const auto periodic = step(5s, 3'000'000);  // the last probe before the drop
    ASSERT_EQ(periodic.size(), 1u);
    // The drop comes during an overuse: nothing runs until it is over.
    pc.note_estimate(600'000, ProbeControl::kCauseDelayOveruse);
    EXPECT_TRUE(step(11s, 3'000'000).empty());
    pc.note_estimate(600'000, 2);
    const auto started = step(11100ms, 3'000'000);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].kind, ProbeKind::LargeDrop);
    EXPECT_DOUBLE_EQ(started[0].target_bitrate, 850'000);
    EXPECT_FALSE(pc.drop_at()) << "the drop is forgotten once probed";
}

TEST_F(Probing, ALargeDropOutsideTheRegionIsNotProbed) {
    open(1'000'000, 3'000'000);
    (void)step(6s, 3'000'000);
    pc.note_estimate(600'000, 2);
    for (const auto& c : step(7s, 3'000'000)) EXPECT_NE(c.kind, ProbeKind::LargeDrop);
    EXPECT_TRUE(pc.drop_at()) << "tracked, not probed";
}

// The probes before a large drop measured the path before it: outside the
// region the drop is not probed back, but probing further starts over from
// the new estimate (the threshold was 0.7 of the 16 Mbit/s probe).
TEST_F(Probing, ALargeDropStartsProbingFurtherFromTheNewEstimate) {
    open(1'000'000, 10'000'000);
    pc.note_estimate(8'000'000, 2);
    EXPECT_EQ(rates(step(1100ms, 10'000'000)), (std::vector<double>{16'000'000}));
    pc.note_estimate(1'000'000, 2);
    EXPECT_TRUE(step(2500ms, 10'000'000).empty());
    ASSERT_TRUE(pc.drop_at());
    pc.note_estimate(1'300'000, 2);
    EXPECT_TRUE(step(3500ms, 10'000'000).empty()) << "under 0.7 x 2 x 1 Mbit/s";
    pc.note_estimate(1'500'000, 2);
    expect_one_exponential(step(4500ms, 10'000'000), 3'000'000);
}

// A stagnant estimate, one that has neither fallen nor been limited by
// overuse or loss for 5 s, is probed at twice itself, then every 5 s while
// it stays so; a fall or an overuse starts the 5 s afresh; not at or above
// the desired bitrate.
TEST_F(Probing, AStagnantEstimateBelowTheDesiredIsProbedEvery5s) {
    open(1'000'000, 3'000'000);
    EXPECT_TRUE(step(4900ms, 3'000'000).empty());
    const auto started = step(5s, 3'000'000);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].kind, ProbeKind::Stagnant);
    EXPECT_EQ(started[0].target_bitrate, 2'000'000);
    EXPECT_TRUE(step(9900ms, 3'000'000).empty()) << "5 s since the last probe";
    EXPECT_EQ(step(10s, 3'000'000).size(), 1u);
    pc.note_estimate(800'000, 2);
    EXPECT_TRUE(step(11s, 3'000'000).empty()) << "a fall";
    EXPECT_TRUE(step(15900ms, 3'000'000).empty());
    EXPECT_EQ(rates(step(16s, 3'000'000)), (std::vector<double>{1'600'000}));
    pc.note_estimate(800'000, ProbeControl::kCauseDelayOveruse);
    EXPECT_TRUE(step(17s, 3'000'000).empty());
    pc.note_estimate(800'000, 2);
    EXPECT_TRUE(step(21900ms, 3'000'000).empty()) << "overuse at 17 s";
    EXPECT_EQ(step(22s, 3'000'000).size(), 1u);
    EXPECT_TRUE(step(27s, 800'000).empty()) << "at the desired bitrate";
}

TEST_F(Probing, TheTimeoutFollowsTheLastProbeAndTheRegion) {
    open(1'000'000, 3'000'000);
    EXPECT_EQ(pc.probe_control_timeout(t0), t0 + 1s) << "after an opening probe";
    EXPECT_EQ(pc.probe_control_timeout(t0 + 300ms), t0 + 1s) << "the timer keeps its instant";
    ProbeControl idle;
    EXPECT_EQ(idle.probe_control_timeout(t0), t0 + 15s);
}

TEST_F(Probing, TheRegionFollowsTheDetectorAndWakesTheController) {
    pc.follow_alr(t0 + 1s, t0 + 2s);
    EXPECT_EQ(pc.alr_start(), t0 + 1s);
    EXPECT_EQ(pc.next_wake_up(), t0 + 2s);
    pc.follow_alr(std::nullopt, t0 + 3s);
    EXPECT_FALSE(pc.alr_start());
    EXPECT_EQ(pc.alr_end(), t0 + 3s);
    pc.follow_alr(t0 + 4s, t0 + 4s);
    EXPECT_EQ(pc.alr_start(), t0 + 4s);
    EXPECT_FALSE(pc.alr_end());
}

TEST_F(Probing, OnlySignificantEstimateChangesWakeIt) {
    pc.note_estimate(1'000'000, 2);
    (void)step(0s, 0, false);  // disabled: nothing pending, not woken by the step
    pc.note_estimate(1'000'000, 2);
    EXPECT_EQ(pc.known_estimate(), 1'000'000);
    pc.note_estimate(1'040'000, 2);
    EXPECT_EQ(pc.known_estimate(), 1'000'000) << "within 5 %";
    pc.note_estimate(1'060'000, 2);
    EXPECT_EQ(pc.known_estimate(), 1'060'000);
    pc.note_estimate(1'060'000, 0);
    EXPECT_EQ(pc.limited_cause(), 0) << "a new cause counts";
    EXPECT_EQ(pc.next_wake_up(), already_happened());
}

}  // namespace
}  // namespace pelago::bwe
