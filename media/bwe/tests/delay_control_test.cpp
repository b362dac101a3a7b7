// The delay-based rate controller and the link capacity it keeps.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "media/bwe/delay_control.hpp"
#include "media/bwe/detail/clamp.hpp"

namespace pelago::bwe {
namespace {

using namespace std::chrono_literals;
using U = BandwidthUsage;

class Control : public ::testing::Test {
protected:
    void update(U verdict, std::optional<double> acked, Duration at, std::optional<Duration> rtt = std::nullopt) {
        c.delay_control_update(verdict, acked, std::nullopt, rtt, t0 + at);
    }
    Instant t0 = Instant{} + std::chrono::hours(2);
    DelayControl c{1'000'000};
};

TEST_F(Control, StartsAtTheStartBitrateWithItsBounds) {
    EXPECT_EQ(c.output(), 1'000'000);
    EXPECT_EQ(c.min_bitrate(), 40'000);
    EXPECT_EQ(c.max_bitrate(), 10'000'000'000.0);
    EXPECT_EQ(c.state(), RateAction::Increase);
    EXPECT_FALSE(c.link_capacity().known());
}

TEST_F(Control, ADecreaseCutsToBetaTimesTheAcknowledgedRateOncePerResponseWindow) {
    update(U::Overuse, 800'000, 0ms);
    EXPECT_DOUBLE_EQ(c.output(), 680'000);
    EXPECT_EQ(c.state(), RateAction::Hold);
    EXPECT_EQ(c.link_capacity().mean(), 800'000);
    // Within the response window (100 ms without a round trip) only an
    // acknowledged rate below half the estimate cuts again.
    update(U::Overuse, 600'000, 50ms);
    EXPECT_DOUBLE_EQ(c.output(), 680'000);
    EXPECT_EQ(c.state(), RateAction::Decrease);
    update(U::Overuse, 300'000, 60ms);
    EXPECT_DOUBLE_EQ(c.output(), 255'000);
}

// What arrived in the latest window, when below the smoothed acknowledged
// rate, is where a cut starts: after a drop the smoothed rate trails by a
// second and more. Above it, it changes nothing; nor does it touch an
// increase, which stays bounded by the smoothed rate.
TEST_F(Control, ACutStartsFromTheLatestArrivalRateWhenLower) {
    struct Case {
        std::optional<double> arrival;
        double cut;
    };
    for (const Case k : {Case{std::nullopt, 680'000}, Case{300'000, 255'000}, Case{900'000, 680'000}}) {
        DelayControl d{1'000'000};
        d.set_arrival_rate(k.arrival);
        d.delay_control_update(U::Overuse, 800'000, std::nullopt, std::nullopt, t0);
        EXPECT_DOUBLE_EQ(d.output(), k.cut);
    }
    c.set_arrival_rate(100'000);
    update(U::Normal, 800'000, 0ms);
    update(U::Normal, 800'000, 1s);
    EXPECT_GT(c.output(), 1'000'000);
}

// A probe the path refused filled its queue by itself: for a second the cut
// for the overuse that follows starts from what the probe found, when the
// sender sent less; after that, from the acknowledged rate again.
TEST_F(Control, ACutRightAfterARefusedProbeStartsFromWhatItFound) {
    c.note_refused_probe(1'300'000, t0);
    c.delay_control_update(U::Normal, 760'000, 1'300'000, std::nullopt, t0);
    update(U::Overuse, 760'000, 100ms);
    EXPECT_DOUBLE_EQ(c.output(), 0.85 * 1'300'000);
    update(U::Overuse, 760'000, 1500ms);
    EXPECT_DOUBLE_EQ(c.output(), 0.85 * 760'000) << "the probe's result is over a second old";
}

TEST_F(Control, TheResponseWindowFollowsTheRoundTrip) {
    update(U::Overuse, 800'000, 0ms, 30ms);
    update(U::Overuse, 700'000, 29ms, 30ms);
    EXPECT_DOUBLE_EQ(c.output(), 680'000);
    update(U::Overuse, 700'000, 30ms, 30ms);
    EXPECT_DOUBLE_EQ(c.output(), 595'000);
}

TEST_F(Control, UnderuseHoldsAndAnIncreaseRightAfterADecreaseHolds) {
    update(U::Underuse, 900'000, 0ms);
    EXPECT_EQ(c.state(), RateAction::Hold);
    EXPECT_EQ(c.output(), 1'000'000);
    update(U::Overuse, 900'000, 10ms);
    update(U::Overuse, 900'000, 20ms);  // within the window: stays Decrease
    ASSERT_EQ(c.state(), RateAction::Decrease);
    const double before = c.output();
    update(U::Normal, 900'000, 30ms);
    EXPECT_EQ(c.state(), RateAction::Hold);
    EXPECT_EQ(c.output(), before);
}

TEST_F(Control, FarFromCapacityTheIncreaseIsMultiplicative) {
    update(U::Normal, 900'000, 0ms);
    EXPECT_EQ(c.output(), 1'001'000) << "every increase is at least 1,000 bit/s";
    update(U::Normal, 900'000, 1s);
    EXPECT_NEAR(c.output(), 1'001'000 * 1.08, 1e-6) << "8 % after a second";
}

TEST_F(Control, AnIncreaseNeverPassesOneAndAHalfTimesTheAcknowledgedRate) {
    update(U::Normal, 690'000, 0ms);
    update(U::Normal, 690'000, 10s);
    EXPECT_DOUBLE_EQ(c.output(), 1'035'000);
    // At or above 1.5 x + 10 kbit/s nothing moves but the clock.
    update(U::Normal, 600'000, 20s);
    EXPECT_DOUBLE_EQ(c.output(), 1'035'000);
    EXPECT_EQ(c.last_change(), t0 + 20s);
}

// Near the link's capacity the increase is about half a 1,200-byte packet
// (9,600 bits) per response interval.
TEST_F(Control, NearCapacityTheIncreaseIsHalfAPacketPerRoundTrip) {
    update(U::Overuse, 1'000'000, 0ms, 100ms);
    ASSERT_DOUBLE_EQ(c.output(), 850'000);
    ASSERT_TRUE(c.link_capacity().within(1'000'000));
    update(U::Normal, 1'000'000, 200ms, 100ms);
    // frames = 850,000 / 30 bits; packets = ceil(frames / 9,600) = 3;
    // increase = frames / 3 x min(0.2 / (0.1 + 0.1), 1) x 0.5.
    const double frame_bits = 850'000.0 / 30;
    EXPECT_NEAR(c.output(), 850'000 + frame_bits / 3 * 0.5, 1e-6);
    EXPECT_GT(c.output() - 850'000, 4'000) << "not stuck at the 1,000 bit/s floor";
}

TEST_F(Control, AProbeResultSetsTheEstimateWithinTheBounds) {
    c.delay_control_update(U::Overuse, 500'000, 2'500'000, std::nullopt, t0);
    EXPECT_EQ(c.output(), 2'500'000);
    c.delay_control_update(U::Normal, std::nullopt, 1'000, std::nullopt, t0 + 1s);
    EXPECT_EQ(c.output(), 40'000);
}

TEST_F(Control, WithoutAnAcknowledgedRateOnlyTheNextUpdateMoves) {
    update(U::Overuse, std::nullopt, 0ms);
    EXPECT_EQ(c.output(), 1'000'000);
    EXPECT_EQ(c.next_update(), t0 + 25ms);
}

TEST_F(Control, TheTimerStepRunsOnlyAfterRecentFeedback) {
    c.set_last_feedback(t0);
    c.handle_timeout(U::Overuse, 800'000, std::nullopt, t0 + 40ms);
    EXPECT_DOUBLE_EQ(c.output(), 680'000) << "feedback 40 ms old: the controller runs";
    EXPECT_EQ(c.next_update(), t0 + 65ms);
    c.handle_timeout(U::Overuse, 100'000, std::nullopt, t0 + 64ms);
    EXPECT_DOUBLE_EQ(c.output(), 680'000) << "not due yet";
    c.handle_timeout(U::Overuse, 100'000, std::nullopt, t0 + 70ms);
    EXPECT_DOUBLE_EQ(c.output(), 680'000) << "feedback 70 ms old: stale";
    EXPECT_EQ(c.next_update(), t0 + 95ms);
}

// The round trip shortens the allowance and the postponement: feedback
// 25 ms old is stale with a 10 ms round trip, and the next update comes
// 10 ms on; without one the allowance is 50 ms and the postponement 25 ms.
TEST_F(Control, TheAllowanceAndPostponementFollowTheRoundTrip) {
    struct Case {
        const char* name;
        std::optional<Duration> rtt;
        Duration feedback_age;
        bool runs;
        Duration next;  // after the step's instant, when it does not run
    };
    const Case cases[] = {
        {"10 ms rtt, 25 ms old", 10ms, 25ms, false, 10ms},
        {"10 ms rtt, 20 ms old", 10ms, 20ms, true, {}},
        {"no rtt, 50 ms old", std::nullopt, 50ms, true, {}},
        {"no rtt, 51 ms old", std::nullopt, 51ms, false, 25ms},
        {"40 ms rtt, 81 ms old", 40ms, 81ms, false, 25ms},
        {"40 ms rtt, 50 ms old", 40ms, 50ms, true, {}},
        {"feedback after the step", 10ms, -5ms, true, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        DelayControl d(1'000'000);
        const Instant at = t0 + 1s;
        d.set_last_feedback(at - k.feedback_age);
        d.handle_timeout(U::Overuse, 800'000, k.rtt, at);
        if (k.runs) {
            EXPECT_DOUBLE_EQ(d.output(), 680'000) << "the controller ran";
        } else {
            EXPECT_DOUBLE_EQ(d.output(), 1'000'000);
            EXPECT_EQ(d.next_update(), at + k.next);
        }
    }
}

TEST(LinkCapacity, SmoothsAndResetsOnOutliers) {
    LinkCapacity cap;
    cap.on_decrease(1'000'000);
    EXPECT_EQ(cap.mean(), 1'000'000);
    EXPECT_EQ(cap.deviation(), 0);
    cap.on_decrease(1'100'000);
    EXPECT_DOUBLE_EQ(*cap.mean(), 1'095'000);
    EXPECT_DOUBLE_EQ(cap.variance(), 0.95 * 1e10 * 0.05);
    EXPECT_DOUBLE_EQ(cap.deviation(), std::sqrt(0.95 * 1e10 * 0.05));
    cap.on_decrease(100'000);  // far below: starts again from it
    EXPECT_EQ(cap.mean(), 100'000);
    EXPECT_EQ(cap.deviation(), 0);
}

// An overuse spell reports nearly the same acknowledged rate on every
// update: the band keeps the rate's own scatter instead of shrinking to
// nothing, so a rate a few percent off the capacity still counts as near it.
// After a reset the spread is unknown again and nothing is near it but the
// mean itself.
TEST(LinkCapacity, ASpellOfEqualRatesKeepsTheBandOpen) {
    LinkCapacity cap;
    cap.on_decrease(5'000'000);
    cap.on_decrease(5'050'000);
    for (int i = 0; i < 10; ++i) cap.on_decrease(5'000'000);
    EXPECT_NEAR(cap.deviation(), 5'000'000 * LinkCapacity::kMinSpread, 1);
    EXPECT_TRUE(cap.within(4'850'000));
    EXPECT_TRUE(cap.within(5'200'000));
    EXPECT_FALSE(cap.within(4'700'000));
    EXPECT_TRUE(cap.far_above(5'300'000));
    cap.reset_to(5'300'000);
    EXPECT_EQ(cap.deviation(), 0);
    EXPECT_FALSE(cap.within(5'299'000));
}

TEST(ClampBitrate, BoundsTheWrongWayRoundAreAFault) {
    EXPECT_EQ(detail::clamp_bitrate(5, 1, 10), 5);
    EXPECT_DEATH((void)detail::clamp_bitrate(5, 10, 1), "min > max, or either was NaN. min = 10, max = 1");
    EXPECT_DEATH((void)detail::clamp_bitrate(5, std::nan(""), 1), "min > max, or either was NaN");
}

}  // namespace
}  // namespace pelago::bwe
