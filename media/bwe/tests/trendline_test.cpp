// The trendline detector fed with arrival groups drawn as a send interval
// and a one-way delay per group.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "base/log/capture_sink.hpp"
#include "media/bwe/trendline.hpp"

namespace pelago::bwe {
namespace {

using namespace std::chrono_literals;

class Feeder {
public:
    // One group sent `gap_ms` after the previous one, arriving `delay_ms`
    // after it was sent (plus any remote clock offset).
    void group(double gap_ms, double delay_ms) {
        send_ms_ += gap_ms;
        const double recv_ms = send_ms_ + delay_ms + offset_ms_;
        t.trendline_update(delta(recv_ms - recv_ms_), delta(gap_ms), t0_ + ms(recv_ms));
        recv_ms_ = recv_ms;
    }
    void groups(int n, double gap_ms, double delay_ms) {
        for (int i = 0; i < n; ++i) group(gap_ms, delay_ms);
    }
    // The remote clock jumps by `ms` from the next group on.
    void step_remote_clock(double ms) { offset_ms_ += ms; }

    TrendlineEstimator t;

private:
    static Duration ms(double v) {
        return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(v));
    }
    static TimeDelta delta(double v) { return TimeDelta::of(std::chrono::duration_cast<std::chrono::nanoseconds>(ms(v))); }

    Instant t0_ = Instant{} + std::chrono::hours(3);
    double send_ms_ = 0;
    double recv_ms_ = 0;
    double offset_ms_ = 0;
};

TEST(Trendline, NoVerdictBeforeTheWindowIsFull) {
    Feeder f;
    // A steep, steady climb from the first group on.
    for (int i = 1; i <= 20; ++i) {
        f.group(5, 3.0 * i);
        EXPECT_EQ(f.t.hypothesis(), BandwidthUsage::Normal) << "group delta " << i;
    }
    for (int i = 21; i <= 80 && f.t.hypothesis() == BandwidthUsage::Normal; ++i) f.group(5, 3.0 * i);
    EXPECT_EQ(f.t.hypothesis(), BandwidthUsage::Overuse);
}

TEST(Trendline, AGradualRampIsOveruse) {
    halvern::log::ScopedCapture cap(halvern::log::Level::Debug);
    Feeder f;
    f.groups(40, 5, 0);
    for (int i = 1; i <= 200 && f.t.hypothesis() != BandwidthUsage::Overuse; ++i) f.group(5, 1.1 * i);
    ASSERT_EQ(f.t.hypothesis(), BandwidthUsage::Overuse);
    const auto changes = cap->find("halvern_pelago::trendline", "delay detector state change");
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().field_text("to"), "overuse");
    EXPECT_EQ(changes.back().field_text("cause"), "rise too gradual for a stall");
    EXPECT_FALSE(f.t.stall_filter().latched());
}

TEST(Trendline, AFallingDelayIsUnderuseAndFlipsBack) {
    halvern::log::ScopedCapture cap(halvern::log::Level::Trace);
    Feeder f;
    f.groups(40, 5, 100);
    for (int i = 1; i <= 40 && f.t.hypothesis() != BandwidthUsage::Underuse; ++i) f.group(5, 100 - 2.0 * i);
    ASSERT_EQ(f.t.hypothesis(), BandwidthUsage::Underuse);
    EXPECT_EQ(f.t.flips(), 1u);
    f.groups(60, 5, 20);
    EXPECT_EQ(f.t.hypothesis(), BandwidthUsage::Normal);
    const auto flips = cap->find("halvern_pelago::trendline", "delay detector state change");
    ASSERT_GE(flips.size(), 2u);
    EXPECT_EQ(f.t.flips(), flips.size()) << "one count a flip";
    EXPECT_EQ(flips[0].level, halvern::log::Level::Trace) << "a Normal/Underuse flip is quiet";
    EXPECT_EQ(flips[0].field_text("cause"), "trend below the threshold");
    EXPECT_EQ(flips.back().field_text("to"), "normal");
    EXPECT_FALSE(cap->find("pelago::bwe_::delay::trendline", "TrendLineEstimator: Setting hypothesis to underuse").empty());
    // Staying where it is changes no counter.
    const auto counted = f.t.flips();
    f.groups(20, 5, 20);
    EXPECT_EQ(f.t.flips(), counted);
}

// Normal/underuse flips are summed up at the first flip a second and a
// hundred groups after the last summary, whether or not the summary is
// logged.
TEST(Trendline, FlipsAreSummedUpOncePerSecondAndHundredGroups) {
    for (const auto level : {halvern::log::Level::Debug, halvern::log::Level::Info}) {
        SCOPED_TRACE(static_cast<int>(level));
        halvern::log::ScopedCapture cap(level);
        Feeder f;
        f.groups(40, 5, 100);
        double delay = 100;
        // Each cycle a short fall (underuse) and a level stretch (normal):
        // two flips in 200 ms.
        const auto cycle = [&] {
            for (int i = 0; i < 10; ++i) f.group(5, delay -= 1);
            for (int i = 0; i < 30; ++i) f.group(5, delay);
        };
        for (int c = 0; c < 4; ++c) cycle();
        EXPECT_EQ(f.t.flips(), 8u);
        cycle();  // the tenth flip comes 1095 ms and 230 groups in
        EXPECT_EQ(f.t.flips(), 0u);
        const auto summaries = cap->find("halvern_pelago::trendline", "delay detector normal/underuse flips");
        if (level == halvern::log::Level::Debug) {
            ASSERT_EQ(summaries.size(), 1u);
            EXPECT_EQ(summaries[0].field_text("flips"), "10");
            EXPECT_EQ(summaries[0].field_text("groups"), "230");
        } else {
            EXPECT_TRUE(summaries.empty());
        }
        cycle();
        EXPECT_EQ(f.t.flips(), 2u) << "counting again from the summary";
    }
}

TEST(Trendline, IdenticalArrivalTimesKeepThePreviousTrend) {
    halvern::log::ScopedCapture cap(halvern::log::Level::Trace);
    TrendlineEstimator t;
    const Instant at = Instant{} + std::chrono::hours(3);
    for (int i = 0; i < 30; ++i) t.trendline_update(TimeDelta::zero(), TimeDelta::of(5ms), at);
    EXPECT_EQ(t.prev_trend(), 0);
    EXPECT_EQ(t.hypothesis(), BandwidthUsage::Normal);
    EXPECT_FALSE(cap->find("pelago::bwe_::delay::trendline", "Computed trend 0").empty());
}

TEST(Trendline, ThresholdAdaptsWithinItsBounds) {
    Feeder f;
    f.groups(100, 5, 0);
    EXPECT_DOUBLE_EQ(f.t.threshold(), 6) << "a flat path brings it down to its floor";
    for (int i = 1; i <= 400; ++i) {
        f.group(5, std::fmod(7.0 * i, 90));
        ASSERT_GE(f.t.threshold(), 6);
        ASSERT_LE(f.t.threshold(), 600);
    }
}

TEST(Trendline, TheHistoryStaysSortedAndBounded) {
    Feeder f;
    for (int i = 0; i < 50; ++i) f.group(i % 3 == 0 ? 1 : 5, (i % 4) * 7.0);
    ASSERT_EQ(f.t.history().size(), TrendlineEstimator::kDefaultWindowSize);
    for (std::size_t i = 1; i < f.t.history().size(); ++i) {
        EXPECT_LE(f.t.history()[i - 1].remote_recv_time_ms, f.t.history()[i].remote_recv_time_ms);
    }
}

TEST(Trendline, ARemoteClockStepBackMovesItsClocks) {
    halvern::log::ScopedCapture cap(halvern::log::Level::Trace);
    Feeder f;
    f.groups(40, 5, 10);
    const double before = f.t.now_ms();
    f.step_remote_clock(-5000);
    f.group(5, 10);
    EXPECT_NEAR(f.t.now_ms(), before + 5 - 5000, 1e-6);
    const auto steps = cap->find("halvern_pelago::trendline", "remote receive clock stepped back");
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].field_text("step_ms"), "4995");
    EXPECT_EQ(cap->find("halvern_pelago::trendline",
                        "remote receive clock stepped back: the hold, latch, cooldown and floor clocks move with it")
                  .size(),
              1u);
    // The history keeps its times: a group from before them sorts in front
    // and is the first to leave the full window.
    ASSERT_EQ(f.t.history().size(), TrendlineEstimator::kDefaultWindowSize);
    EXPECT_GT(f.t.history().front().remote_recv_time_ms, 0);
    f.groups(30, 5, 10);
    EXPECT_EQ(f.t.hypothesis(), BandwidthUsage::Normal);
}

// A Wi-Fi stall: a jump of 150 ms for one group, back at the floor within a
// few groups; then a real queue: a delay that stays up.
TEST(Trendline, AStallIsIgnoredWhereAStandingRiseIsOveruse) {
    halvern::log::ScopedCapture cap(halvern::log::Level::Debug);
    Feeder f;
    f.groups(60, 5, 0);
    f.group(5, 150);
    f.group(5, 100);
    f.group(5, 50);
    f.group(5, 0);
    f.groups(40, 5, 0);
    EXPECT_EQ(f.t.hypothesis(), BandwidthUsage::Normal);
    EXPECT_EQ(f.t.stall_filter().ignored_total(), 1u);

    f.groups(400, 5, 0);  // well past the cooldown
    for (int i = 0; i < 200 && f.t.hypothesis() != BandwidthUsage::Overuse; ++i) f.group(5, 150);
    EXPECT_EQ(f.t.hypothesis(), BandwidthUsage::Overuse);
    EXPECT_TRUE(f.t.stall_filter().latched());
    EXPECT_FALSE(cap->containing("held-back delay rise is a queue, not a stall").empty());
}

}  // namespace
}  // namespace pelago::bwe
