// The stall filter's judgements on windows drawn by hand: receive times in
// ms, raw delays in ms.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <utility>
#include <vector>

#include "base/log/capture_sink.hpp"
#include "media/bwe/stall_filter.hpp"

namespace pelago::bwe {
namespace {

// The log target passed to every find() in these tests; it has to match the one the filter logs
// under, or the expected counts would not be met.
constexpr const char* kTarget = "halvern_pelago::trendline";

// Each point fills the last two fields with the same delay and leaves the instant at its default,
// so a test's outcome rests on the drawn times and delays alone.
std::deque<Timing> window_of(const std::vector<std::pair<double, double>>& points) {
    std::deque<Timing> h;
    for (const auto& [t, d] : points) h.push_back(Timing{Instant{}, t, d, d});
    return h;
}

// A flat floor at 0 every 5 ms up to `until`.
std::vector<std::pair<double, double>> flat(double from, double until) {
    // Both ends are included: flat(0, 95) gives 20 points, a full window for the fixture, and
    // flat(0, 90) gives 19, leaving room for one more.
    std::vector<std::pair<double, double>> v;
    for (double t = from; t <= until; t += 5) v.emplace_back(t, 0);
    return v;
}

// Drives the filter without a trend estimator. The tests feed samples through at(), which keeps
// the window, the floor record and the current time and delay in step; ctx() then hands that state
// to whichever filter call is under test.
class Filter : public ::testing::Test {
protected:
    // Adds a group at `t` with delay `d` to the window (at most 20 samples).
    void at(double t, double d) {
        history.push_back(Timing{Instant{}, t, d, d});
        while (history.size() > 20) history.pop_front();
        // The floor record outlives the window: samples popped from `history` still count here,
        // which is how the filter can know of a floor lower than the window shows.
        filter.record_floor(t, d);
        now = t;
        raw = d;
    }
    void draw(const std::vector<std::pair<double, double>>& points) {
        for (const auto& [t, d] : points) at(t, d);
    }
    [[nodiscard]] DelayContext ctx(BandwidthUsage verdict = BandwidthUsage::Normal) const {
        return DelayContext{history, raw, now, 0.1, 30, 12.5, verdict};
    }
    // Asks as if the verdict so far were Normal. An empty result means no overuse is called now:
    // the rise was held back, ignored, or left to an open hold.
    std::optional<OveruseCall> judge() { return filter.judge_overuse_signal(ctx(), TimeDelta::of(std::chrono::milliseconds(20))); }

    StallFilter filter;
    std::deque<Timing> history;
    double now = 0;
    double raw = 0;
    halvern::log::ScopedCapture cap{halvern::log::Level::Debug};
};

TEST(DrainLimit, HalfUpTo40ThenTwentyThenAQuarter) {
    // The rows fit max(min(peak / 2, 20), peak / 4). The pieces meet at 40 and 80, so both corners
    // are listed: 40 / 2 = 20 and 80 / 4 = 20.
    const std::vector<std::pair<double, double>> rows = {{10, 5}, {40, 20}, {60, 20}, {80, 20}, {100, 25}, {200, 50}};
    for (const auto& [peak, limit] : rows) {
        SCOPED_TRACE(peak);
        EXPECT_DOUBLE_EQ(drain_limit(peak), limit);
    }
}

TEST(AnalyseDelayWindow, ShapesOfTheWindow) {
    {
        SCOPED_TRACE("one jump, still at its peak");
        auto pts = flat(0, 95);
        pts.emplace_back(100, 45);
        pts.emplace_back(105, 50);
        const DelayWindow w = analyse_delay_window(window_of(pts), {}, 50, 105);
        EXPECT_DOUBLE_EQ(w.floor_ms, 0);
        EXPECT_DOUBLE_EQ(w.rise_ms, 50);
        EXPECT_DOUBLE_EQ(w.largest_jump_ms, 45);
        // 45 of the 50 ms came in a single step: 45 / 50.
        EXPECT_DOUBLE_EQ(w.jump_share, 0.9);
        // The last sample at the floor is at 95 and the current one at 105.
        EXPECT_DOUBLE_EQ(w.span_ms, 10) << "the rise started at the last sample near the floor";
        EXPECT_DOUBLE_EQ(w.steepness, 10) << "2 x 50 / 10";
        EXPECT_DOUBLE_EQ(w.peak_rise_ms, 50);
        EXPECT_DOUBLE_EQ(w.peak_at_ms, 105);
    }
    {
        SCOPED_TRACE("a spike that collapsed");
        auto pts = flat(0, 80);
        pts.emplace_back(85, 60);
        pts.emplace_back(90, 30);
        pts.emplace_back(95, 0);
        pts.emplace_back(100, 0);
        const DelayWindow w = analyse_delay_window(window_of(pts), {}, 0, 100);
        // The current delay is back at the floor, so only the peak fields still describe the
        // spike.
        EXPECT_DOUBLE_EQ(w.rise_ms, 0);
        EXPECT_DOUBLE_EQ(w.peak_rise_ms, 60);
        EXPECT_DOUBLE_EQ(w.peak_at_ms, 85);
        EXPECT_DOUBLE_EQ(w.peak_jump_share, 1.0);
        EXPECT_DOUBLE_EQ(w.peak_steepness, 24) << "2 x 60 / 5";
        // The fall is timed from the peak at 85 to the current time, 100, not to the first sample
        // back at the floor at 95, which would give 60 / 10 = 6.
        EXPECT_DOUBLE_EQ(w.fall_steepness, 4) << "60 / 15";
    }
    {
        SCOPED_TRACE("a slow ramp");
        std::vector<std::pair<double, double>> pts;
        for (int i = 0; i < 20; ++i) pts.emplace_back(5.0 * i, 1.0 * i);
        const DelayWindow w = analyse_delay_window(window_of(pts), {}, 19, 95);
        EXPECT_DOUBLE_EQ(w.rise_ms, 19);
        // Even over the whole 95 ms the steepness is only 2 x 19 / 95 = 0.4, and the largest jump
        // is 1 ms of 19, a share of about 0.05.
        EXPECT_LT(w.steepness, 0.5);
        EXPECT_LT(w.jump_share, 0.5);
    }
    {
        SCOPED_TRACE("the path's floor lies below the window's");
        const std::deque<FloorBucket> floors = {{0, -30}, {250, 0}};
        // The window is flat at 0 while an older bucket remembers -30, so the rise is zero but the
        // floor itself has moved up by 30.
        const DelayWindow w = analyse_delay_window(window_of(flat(300, 395)), floors, 0, 395);
        EXPECT_DOUBLE_EQ(w.floor_lift_ms, 30);
    }
}

TEST_F(Filter, PlainOveruseCauses) {
    struct Row {
        const char* name;
        std::vector<std::pair<double, double>> points;
        const char* cause;
    };
    std::vector<Row> rows;
    auto small = flat(0, 90);
    small.emplace_back(95, 8);
    rows.push_back({"small", small, "rise below the stall minimum"});
    auto huge = flat(0, 90);
    huge.emplace_back(95, 250);
    rows.push_back({"huge", huge, "rise above the stall maximum"});
    std::vector<std::pair<double, double>> ramp;
    for (int i = 0; i < 20; ++i) ramp.emplace_back(5.0 * i, 1.0 * i);
    rows.push_back({"ramp", ramp, "rise too gradual for a stall"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StallFilter fresh;
        // Every row starts again at time 0, so hold, floors and cooldown from the row before must
        // go. The window lives in the fixture, not in the filter, and needs its own clear.
        filter = fresh;
        history.clear();
        draw(row.points);
        const auto call = judge();
        ASSERT_TRUE(call);
        EXPECT_STREQ(call->cause, row.cause);
        EXPECT_FALSE(call->latch) << "no latch for a plain overuse";
        EXPECT_FALSE(filter.holding());
    }
}

TEST_F(Filter, NothingWhileAlreadyOveruse) {
    draw(flat(0, 90));
    // The same shape as the "small" row of PlainOveruseCauses, which is called under a Normal
    // verdict; here only the verdict differs.
    at(95, 8);
    EXPECT_FALSE(filter.judge_overuse_signal(ctx(BandwidthUsage::Overuse), TimeDelta::zero()));
}

// A rise of 50 ms made of one 45 ms jump, seen at its peak, is held back.
class Hold : public Filter {
protected:
    // Leaves a hold opened at 105 with a peak of 50 over a floor of 0; the times in the tests
    // below count from there. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        draw(flat(0, 95));
        at(100, 45);
        at(105, 50);
        ASSERT_FALSE(judge());
        ASSERT_TRUE(filter.holding());
        ASSERT_EQ(cap->find(kTarget, "delay rise held back as a possible Wi-Fi stall").size(), 1u);
    }
    // Adds one later sample and lets the hold decide on it; an empty result means either still
    // undecided or settled as a stall, so callers check holding() too.
    std::optional<OveruseCall> then(double t, double d) {
        at(t, d);
        return filter.resolve_hold(ctx());
    }
};

TEST_F(Hold, CollapsingWithinTheHoldIsAStall) {
    EXPECT_FALSE(then(150, 40));
    EXPECT_TRUE(filter.holding()) << "still 40 up";
    EXPECT_FALSE(then(200, 15)) << "back within 20 ms (the drain limit of a 50 ms peak)";
    EXPECT_FALSE(filter.holding());
    EXPECT_EQ(filter.ignored_total(), 1u);
    EXPECT_TRUE(filter.ignored_flag());
    EXPECT_EQ(filter.last_ignore_ms(), 200);
    EXPECT_EQ(cap->find(kTarget, "delay spike ignored as a Wi-Fi stall: it collapsed back to the path's floor").size(), 1u);
}

TEST_F(Hold, StayingUpIsAQueue) {
    // 195 ms into the hold, 30 is above the drain limit of 20 but the time is not up, so nothing
    // is decided yet.
    EXPECT_FALSE(then(300, 30));
    const auto call = then(360, 30);
    ASSERT_TRUE(call) << "255 ms held";
    EXPECT_STREQ(call->cause, "held-back rise did not collapse within the hold");
    ASSERT_TRUE(call->latch);
    EXPECT_EQ(call->latch->at_ms, 360);
    EXPECT_EQ(call->latch->floor_ms, 0);
    // The latch keeps the peak seen during the hold, not the 30 ms still standing when the call is
    // made.
    EXPECT_EQ(call->latch->peak_rise_ms, 50);
    EXPECT_FALSE(filter.holding());
    EXPECT_EQ(cap->find(kTarget, "held-back delay rise is a queue, not a stall: held-back rise did not collapse within the hold")
                  .size(),
              1u);
}

TEST_F(Hold, GrowingPastTheStallMaximumIsAQueueAtOnce) {
    // Only 5 ms into the hold: size alone ends it, without waiting for the time to run out.
    const auto call = then(110, 200);
    ASSERT_TRUE(call);
    EXPECT_STREQ(call->cause, "held-back rise grew past the stall maximum");
}

TEST_F(Filter, AHeldRiseAboveALowerPathFloorIsAGrowingQueue) {
    // Recorded directly rather than through at(), so the window never contains this sample and
    // shows a floor of 0.
    filter.record_floor(-500, -30);  // the path was 30 ms lower a while ago
    draw(flat(0, 95));
    at(100, 45);
    at(105, 50);
    ASSERT_FALSE(judge());
    ASSERT_TRUE(filter.holding());
    // 10 is within the drain limit of 20 above the window's floor, but 40 above the path's floor
    // of -30.
    at(360, 10);
    const auto call = filter.resolve_hold(ctx());
    ASSERT_TRUE(call);
    EXPECT_STREQ(call->cause, "held-back rise fell back, but not to the path's floor (a growing queue)");
}

TEST_F(Filter, AHeldRiseThatPeaksBelowAStallsSizeIsASmallQueue) {
    draw(flat(0, 90));
    at(95, 24);
    at(100, 30);
    ASSERT_FALSE(judge());
    ASSERT_TRUE(filter.holding());
    // 5 is within drain_limit(30) = 15, so the rise did drain, yet the outcome is still a call.
    at(150, 5);
    const auto call = filter.resolve_hold(ctx());
    ASSERT_TRUE(call) << "0.9 x 30 > 24";
    EXPECT_STREQ(call->cause, "held-back rise drained but peaked below a stall's size (a small queue)");
}

TEST_F(Filter, OnlyTheHoldDecidesWhileItIsOpen) {
    draw(flat(0, 95));
    at(100, 45);
    at(105, 50);
    ASSERT_FALSE(judge());
    // The fixture's capture takes Debug and up; this message is finer, so it needs a capture of
    // its own.
    halvern::log::ScopedCapture trace(halvern::log::Level::Trace);
    // Without the open hold, a rise of 250 would be called at once, as in the "huge" row.
    at(110, 250);
    EXPECT_FALSE(judge());
    EXPECT_EQ(trace->find(kTarget, "overuse condition again while a rise is held back; it decides").size(), 1u);
    EXPECT_TRUE(filter.holding());
}

// A 60 ms spike in one group, back at the floor two groups later, seen by
// the trend only after it collapsed.
class CollapsedSpike : public Filter {
protected:
    // Adds 16 flat samples and 4 more, exactly 20, so a second spike pushes the whole first one
    // out of the window.
    void spike_at(double t0) {
        draw(flat(t0, t0 + 75));
        at(t0 + 80, 60);
        at(t0 + 85, 30);
        at(t0 + 90, 0);
        at(t0 + 95, 0);
    }
};

TEST_F(CollapsedSpike, IsIgnoredAndItsRepeatsToo) {
    spike_at(0);
    EXPECT_FALSE(judge());
    // The spike is already over when first judged, so it is ignored directly and no hold is
    // opened.
    EXPECT_FALSE(filter.holding());
    EXPECT_EQ(filter.ignored_total(), 1u);
    EXPECT_EQ(cap->find(kTarget, "delay spike ignored as a Wi-Fi stall: the trend saw it only after it collapsed").size(), 1u);
    // The trend still above the threshold on the same spike.
    at(100, 0);
    EXPECT_FALSE(judge());
    EXPECT_EQ(filter.ignored_total(), 1u) << "a repeat, not a second stall";
    EXPECT_TRUE(filter.ignored_flag());
}

TEST_F(CollapsedSpike, WithinTheCooldownIsOveruseWithALatch) {
    spike_at(0);
    ASSERT_FALSE(judge());
    filter.clear_ignored_flag();  // the trend came back within the threshold
    // Judged at 1595, 1500 ms after the first spike was ignored at 95.
    spike_at(1500);
    const auto call = judge();
    ASSERT_TRUE(call);
    EXPECT_STREQ(call->cause, "a stall-shaped rise within the cooldown of an ignored stall");
    ASSERT_TRUE(call->latch);
    EXPECT_EQ(call->latch->peak_rise_ms, 60) << "collapsed: the window's peak";
}

TEST_F(CollapsedSpike, AfterTheCooldownIsIgnoredAgain) {
    spike_at(0);
    ASSERT_FALSE(judge());
    filter.clear_ignored_flag();
    // Judged at 2595, 2500 ms after the first was ignored, which is past the cooldown.
    spike_at(2500);
    EXPECT_FALSE(judge());
    EXPECT_EQ(filter.ignored_total(), 2u);
}

TEST_F(CollapsedSpike, AClimbOffTheFloorAfterAnIgnoredStallIsASignal) {
    spike_at(0);
    ASSERT_FALSE(judge());
    at(100, 10);
    EXPECT_FALSE(filter.climbed_off_floor(ctx())) << "within drain_limit(60) + 10";
    // The bound is 20 + 10 = 30, so 31 is just over it; the climb also clears the ignored flag.
    at(105, 31);
    EXPECT_TRUE(filter.climbed_off_floor(ctx()));
    EXPECT_FALSE(filter.ignored_flag());
}

TEST_F(Filter, TheLatchHoldsOveruseFor200To300Ms) {
    struct Row {
        double held_ms;
        double raw_ms;
        bool released;
    };
    // With a peak of 50 the drain limit is 20. A raw delay of 0 has drained and is released from
    // 200 ms on; 40 has not, and stays latched until 300 ms.
    const std::vector<Row> rows = {{100, 0, false}, {199, 0, false}, {200, 0, true},
                                   {250, 40, false}, {299, 40, false}, {300, 40, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.held_ms);
        // Replaces whatever latch the row before left, so the rows do not depend on each other.
        filter.set_latch({.at_ms = 1000, .floor_ms = 0, .peak_rise_ms = 50});
        now = 1000 + row.held_ms;
        raw = row.raw_ms;
        EXPECT_EQ(filter.release_latch(BandwidthUsage::Normal, ctx(BandwidthUsage::Overuse)), row.released);
        EXPECT_EQ(filter.latched(), !row.released);
    }
    // One message for each of the two released rows; a latch that stays logs none.
    EXPECT_EQ(cap->find(kTarget, "latched overuse released").size(), 2u);
}

TEST_F(Filter, ClocksMoveWithARemoteStepBack) {
    draw(flat(5000, 5095));
    at(5100, 45);
    at(5105, 50);
    ASSERT_FALSE(judge());
    filter.set_latch({.at_ms = 5050, .floor_ms = 0, .peak_rise_ms = 10});
    const double bucket = filter.floors().back().bucket_start_ms;
    // The step is subtracted from every stored time: the hold opened at 5105 moves to 105 and the
    // latch from 5050 to 50. Unshifted, they would lie in the future of the new clock.
    filter.shift_clocks(5000);
    EXPECT_EQ(filter.hold()->opened_at_ms, 105);
    EXPECT_EQ(filter.latch()->at_ms, 50);
    EXPECT_EQ(filter.floors().back().bucket_start_ms, bucket - 5000);
}

TEST_F(Filter, FloorBucketsKeepTheLast5250Ms) {
    // Only the samples at 0 and 50 are at -10, so a bucket kept from the start would show up as a
    // minimum other than 0.
    for (double t = 0; t <= 10000; t += 50) filter.record_floor(t, t < 100 ? -10 : 0);
    EXPECT_GE(filter.floors().front().bucket_start_ms, 10000 - 5250);
    EXPECT_EQ(filter.floors().back().bucket_start_ms, 10000);
    for (const FloorBucket& b : filter.floors()) EXPECT_EQ(b.min_raw_delay_ms, 0);
}

}  // namespace
}  // namespace pelago::bwe
