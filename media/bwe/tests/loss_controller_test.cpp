// The loss-based controller fed with feedback drawn as send spans and loss.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "base/log/capture_sink.hpp"
#include "media/bwe/loss_controller.hpp"

namespace pelago::bwe {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLossControllerTarget = "pelago::bwe_::loss_controller";

std::array<double, LossController::kObservationWindow> weights() {
    std::array<double, LossController::kObservationWindow> w{};
    for (std::size_t k = 0; k < w.size(); ++k) w[k] = std::pow(0.9, static_cast<double>(k));
    return w;
}

class Loss : public ::testing::Test {
protected:
    // One feedback: `packets` packets of `size` bytes sent evenly over the
    // 100 ms after `sent_ms`, every `lose_every`-th one lost (0: none).
    void feedback(double sent_ms, int packets, int lose_every, std::uint64_t size = 1000) {
        std::vector<PacketResult> r;
        for (int i = 0; i < packets; ++i) {
            const auto at = t0 + std::chrono::microseconds(static_cast<std::int64_t>(1000 * sent_ms + 100'000.0 * i / packets));
            r.push_back({at, size, lose_every > 0 && i % lose_every == 0});
        }
        lc.loss_controller_update(false, acked, delay_based, r);
        lc.bound_by_delay_based(delay_based);
    }
    // Feedback every 100 ms from `from_ms` for `n` rounds.
    void rounds(double from_ms, int n, int packets, int lose_every) {
        for (int i = 0; i < n; ++i) feedback(from_ms + 100.0 * i, packets, lose_every);
    }

    Instant t0 = Instant{} + std::chrono::hours(8);
    double acked = 1'000'000;
    double delay_based = 5'000'000;
    LossController lc{2'000'000, weights()};
};

TEST_F(Loss, StartsFollowingTheDelayBasedEstimate) {
    EXPECT_EQ(lc.loss_based_estimate(), 2'000'000);
    EXPECT_EQ(lc.state(), LossControllerState::DelayBased);
    EXPECT_EQ(text(LossControllerState::DelayBased), "DelayBased");
    EXPECT_EQ(text(LossControllerState::Increasing).size(), 10u);
    EXPECT_FALSE(lc.has_observations());
}

TEST_F(Loss, TheFirstFeedbackOnlySetsTheObservationClock) {
    feedback(0, 25, 0);  // the latest send at 96 ms sets the clock
    EXPECT_EQ(lc.num_observations(), 0u);
    feedback(250, 25, 0);  // 346 ms: exactly 250 ms on
    EXPECT_EQ(lc.num_observations(), 0u);
    feedback(400, 25, 0);  // 496 ms
    ASSERT_EQ(lc.num_observations(), 1u);
    const LossObservation& o = lc.observations()[0];
    EXPECT_TRUE(o.valid);
    EXPECT_EQ(o.num_packets, 75u) << "the counters kept gathering";
    EXPECT_EQ(o.size, 75'000u);
    EXPECT_NEAR(o.sending_rate, 75'000 * 8 / 0.4, 1e-6);
}

TEST_F(Loss, TheInstantUpperBoundStartsAbove5PercentLoss) {
    rounds(0, 40, 20, 20);  // 5 %
    EXPECT_EQ(lc.instant_upper_bound(), LossController::kMaxBitrate);
    rounds(4000, 60, 20, 10);  // 10 %, long enough to fill the window
    ASSERT_TRUE(lc.instant_upper_bound());
    EXPECT_NEAR(*lc.instant_upper_bound(), 2'000'000, 1e-3);
}

TEST_F(Loss, AZeroSecondDerivativeIsReplaced) {
    halvern::log::ScopedCapture cap;
    for (int i = 0; i < 4; ++i) {
        std::vector<PacketResult> empty_sizes = {{t0 + i * 300ms, 0, false}};
        lc.loss_controller_update(false, acked, delay_based, empty_sizes);
    }
    EXPECT_FALSE(cap->containing("Second derivative clamped to safe value due to invalid result: was").empty());
    EXPECT_TRUE(std::isfinite(lc.loss_based_estimate()));
}

TEST_F(Loss, EmptyFeedbackAndAProbeResult) {
    halvern::log::ScopedCapture cap;
    lc.loss_controller_update(true, 900'000, 3'000'000, {});
    EXPECT_EQ(cap->find(kLossControllerTarget, "packet results is empty").size(), 1u);
    EXPECT_EQ(lc.loss_based_estimate(), 3'000'000) << "a probe result sets it";
    EXPECT_EQ(lc.acknowledged_bitrate(), 900'000);
}

TEST_F(Loss, AnEstimateThatIsNotANumberIsRefused) {
    halvern::log::ScopedCapture cap;
    LossController broken(std::numeric_limits<double>::quiet_NaN(), weights());
    for (int i = 0; i < 4; ++i) {
        std::vector<PacketResult> r = {{t0 + i * 300ms, 1000, false}};
        broken.loss_controller_update(false, acked, delay_based, r);
    }
    EXPECT_FALSE(cap->find(kLossControllerTarget, "estimator must be initialized before use").empty());
}

// The preference for higher bandwidths, bounded: b counts in kbit/s and the
// loss weighting lies within [-1, 1].
TEST(HighBandwidthBias, IsBoundedAndCountsKilobits) {
    const double at_1mbps = 0.0002 * 1000 + 0.02 * std::log(1001.0);
    EXPECT_NEAR(high_bandwidth_bias(1'000'000, 0), 0.2 / 0.202 * at_1mbps, 1e-12);
    EXPECT_NEAR(high_bandwidth_bias(1'000'000, 0.2), 0, 1e-12);
    EXPECT_NEAR(high_bandwidth_bias(1'000'000, 0.4), -0.2 / 0.202 * at_1mbps, 1e-12);
    for (double loss : {0.0, 0.05, 0.19, 0.21, 0.5, 1.0}) {
        EXPECT_LE(std::fabs(high_bandwidth_bias(1'000'000, loss)), at_1mbps) << loss;
    }
}

TEST_F(Loss, NoLossFollowsTheDelayBasedEstimate) {
    rounds(0, 30, 20, 0);
    EXPECT_EQ(lc.state(), LossControllerState::DelayBased);
    EXPECT_GE(lc.loss_based_estimate(), 2'000'000);
    EXPECT_LE(lc.loss_based_estimate(), delay_based);
}

TEST_F(Loss, HeavyLossDecreasesThenRecoversWithinTheAcknowledgedRate) {
    halvern::log::ScopedCapture cap;
    rounds(0, 20, 20, 3);  // a third lost
    EXPECT_EQ(lc.state(), LossControllerState::Decreasing);
    EXPECT_LT(lc.loss_based_estimate(), 2'000'000);
    EXPECT_EQ(cap->find(kLossControllerTarget, "Changing loss controller state: DelayBased -> Decreasing").size(), 1u);

    double previous = lc.loss_based_estimate();
    for (int i = 0; i < 100 && lc.state() != LossControllerState::DelayBased; ++i) {
        feedback(2000 + 100.0 * i, 20, 0);
        EXPECT_LE(lc.loss_based_estimate(), std::max(previous, 1.5 * acked) + 1) << "round " << i;
        previous = lc.loss_based_estimate();
        acked = std::min(1.2 * acked, 6'000'000.0);
    }
    EXPECT_EQ(lc.state(), LossControllerState::DelayBased);
    EXPECT_FALSE(cap->containing("-> DelayBased").empty());
}

// Cut for a second of heavy loss, the estimate and the bound hold while
// that loss stays in the window and every new observation loses nothing,
// though the sender, under a budget below its estimate, gets less
// acknowledged each time; the next observations that lose packets cut the
// bound again.
TEST_F(Loss, AnObservationThatLosesNothingCutsNothing) {
    rounds(0, 10, 20, 2);  // half lost
    ASSERT_EQ(lc.state(), LossControllerState::Decreasing);
    ASSERT_TRUE(lc.instant_upper_bound());
    const double estimate = lc.loss_based_estimate();
    const double bound = *lc.instant_upper_bound();
    for (int i = 0; i < 20; ++i) {
        acked *= 0.9;
        feedback(1000 + 100.0 * i, 20, 0);
        EXPECT_GE(lc.loss_based_estimate(), estimate) << "round " << i;
        EXPECT_GE(*lc.instant_upper_bound(), bound) << "round " << i;
    }
    rounds(3000, 10, 10, 2);  // half lost
    EXPECT_LT(*lc.instant_upper_bound(), bound);
}

// Below the 20 % of the high-bandwidth preference the bias no longer
// outweighs the loss: sending at the estimate into one loss in seven takes
// the estimate down.
TEST_F(Loss, ModerateLossAtTheEstimateTakesItDown) {
    rounds(0, 40, 25, 7);  // 2 Mbit/s, 14 % lost
    EXPECT_LT(lc.loss_based_estimate(), 2'000'000);
    EXPECT_EQ(lc.state(), LossControllerState::Decreasing);
}

// After a decrease the climb back is held to 1.2 x the acknowledged rate
// while that rate stays below 1.3 x the recovery limit, and to 1.5 x above
// it. The heavy loss enters the decrease at the acknowledged-rate candidate,
// 1,000,000: the limit.
TEST_F(Loss, RecoveryClimbsByTheAcknowledgedRate) {
    struct Row {
        double acked;
        double factor;
    };
    for (const Row& row : {Row{1'250'000, 1.2}, Row{1'350'000, 1.5}}) {
        SCOPED_TRACE(row.acked);
        LossController fresh{2'000'000, weights()};
        lc = fresh;
        acked = 1'000'000;
        rounds(0, 20, 20, 3);  // a third lost
        ASSERT_EQ(lc.state(), LossControllerState::Decreasing);
        acked = row.acked;
        double highest = 0;
        for (int i = 0; i < 60; ++i) {
            feedback(2000 + 100.0 * i, 20, 0);
            highest = std::max(highest, lc.loss_based_estimate());
        }
        EXPECT_DOUBLE_EQ(highest, row.factor * row.acked);
    }
}

TEST_F(Loss, TheDelayBasedEstimateBoundsIt) {
    delay_based = 1'500'000;
    feedback(0, 10, 0);  // no observation yet: the bound is the estimate itself
    EXPECT_EQ(lc.loss_based_estimate(), 1'500'000);
    LossController other(2'000'000, weights());
    other.bound_by_delay_based(2'500'000);
    EXPECT_EQ(other.loss_based_estimate(), 2'000'000) << "never raised by it";
}

}  // namespace
}  // namespace pelago::bwe

namespace pelago::bwe {
namespace {

// Entering and leaving the application-limited region each start the
// observations afresh, once; telling the same state again changes nothing.
TEST_F(Loss, AnAlrChangeResetsTheObservationsOnce) {
    halvern::log::ScopedCapture cap(halvern::log::Level::Trace);
    rounds(0, 30, 20, 10);  // 10 % loss: observations and an upper bound
    ASSERT_GT(lc.num_observations(), 0u);
    ASSERT_TRUE(lc.instant_upper_bound());
    const double estimate = lc.loss_based_estimate();

    const Instant start = t0 + 3s;
    lc.set_alr(false, std::nullopt);
    EXPECT_TRUE(cap->containing("ALR state changed").empty()) << "no change, no reset";
    lc.set_alr(true, start);
    EXPECT_EQ(cap->find(kLossControllerTarget, "LossController: ALR state changed (was: false, now: true), observations reset").size(), 1u);
    EXPECT_TRUE(lc.in_alr());
    EXPECT_EQ(lc.alr_start(), start);
    EXPECT_FALSE(lc.instant_upper_bound());
    EXPECT_TRUE(std::none_of(lc.observations().begin(), lc.observations().end(),
                             [](const LossObservation& o) { return o.valid; }));
    EXPECT_EQ(lc.loss_based_estimate(), estimate) << "the estimate itself stays";
    lc.set_alr(true, start);
    EXPECT_EQ(cap->containing("ALR state changed").size(), 1u);

    // The next feedback only sets the observation clock again (its packets
    // are counted); the one more than 250 ms later forms an observation of
    // the two, nothing of what came before the reset.
    const auto before = lc.num_observations();
    feedback(3100, 20, 0);
    EXPECT_EQ(lc.num_observations(), before);
    feedback(3400, 20, 0);
    ASSERT_EQ(lc.num_observations(), before + 1);
    const auto& newest = lc.observations()[before % LossController::kObservationWindow];
    EXPECT_EQ(newest.num_packets, 40u) << "what was gathered before the reset is gone";
    EXPECT_EQ(newest.num_lost, 0u);

    lc.set_alr(false, std::nullopt);
    EXPECT_EQ(cap->find(kLossControllerTarget, "LossController: ALR state changed (was: true, now: false), observations reset").size(), 1u);
    EXPECT_FALSE(lc.alr_start());
}

// A link capacity caps the candidates: without loss the estimate climbs
// towards the delay-based estimate, with a capacity no further than it.
TEST_F(Loss, TheLinkCapacityCapsTheCandidates) {
    LossController capped{2'000'000, weights()};
    capped.set_link_capacity(2'400'000);
    acked = 4'000'000;
    for (int i = 0; i < 40; ++i) {
        std::vector<PacketResult> r;
        for (int k = 0; k < 20; ++k) r.push_back({t0 + i * 100ms + k * 5ms, 1000, false});
        for (auto* c : {&lc, &capped}) {
            c->loss_controller_update(false, acked, delay_based, r);
            c->bound_by_delay_based(delay_based);
        }
    }
    EXPECT_GT(lc.loss_based_estimate(), 2'400'000);
    EXPECT_LE(capped.loss_based_estimate(), 2'400'000);
}

}  // namespace
}  // namespace pelago::bwe

namespace pelago::bwe {
namespace {

// What the loss controller took in when a 1080p60 sender on a 20 Mbit/s
// path met a step to 1.5 Mbit/s behind a 300 ms drop-tail queue (the link
// shaper's step, replayed from the simulated link): its rate fell under the
// sender's, the application-limited region ended and the observations
// started afresh, so the first ones after it are the queue overflow's tail
// alone. Each row is 250 ms of send time in feedbacks of 50 ms.
struct RecordedStretch {
    double sending_kbps;
    double lost;  // share of the bytes
    double acked_kbps;
};
constexpr std::array<RecordedStretch, 10> kOverflowAfterTheStep{{
    {4756, 0.59, 1555},
    {3259, 0.54, 1534},
    {2007, 0.26, 1469},
    {1622, 0.08, 1531},
    {1459, 0, 1541},
    {1321, 0, 1481},
    {1371, 0, 1479},
    {1332, 0, 1481},
    {1330, 0, 1479},
    {1296, 0, 1500},
}};

TEST_F(Loss, AQueueOverflowAloneInTheWindowLeavesTheBoundAtWhatTheReceiverGot) {
    constexpr double kCapacity = 1'500'000;
    LossController step{19'140'000, weights()};
    double at_ms = 0;
    auto stretch = [&](double kbps, double lost, double acked_bps) {
        for (int part = 0; part < 5; ++part, at_ms += 50) {
            const auto packets = static_cast<int>(kbps * 50 / 8 / 1000);
            const int lost_packets = static_cast<int>(packets * lost + 0.5);
            std::vector<PacketResult> r;
            for (int i = 0; i < packets; ++i) {
                const auto sent = t0 + std::chrono::microseconds(static_cast<std::int64_t>(1000 * at_ms + 50'000.0 * i / packets));
                r.push_back({sent, 1000, i < lost_packets});
            }
            step.loss_controller_update(false, acked_bps, 3'548'000, r);
            step.bound_by_delay_based(3'548'000);
        }
    };
    step.set_alr(true, t0);
    for (int i = 0; i < 20; ++i) stretch(10'262, 0, 10'262'000);
    step.set_alr(false, std::nullopt);  // the drop ends the region
    for (const RecordedStretch& row : kOverflowAfterTheStep) {
        stretch(row.sending_kbps, row.lost, row.acked_kbps * 1000);
        SCOPED_TRACE(row.sending_kbps);
        if (!step.instant_upper_bound()) continue;
        // 100 kbit/s per point of the overflow's loss would be 185 kbit/s.
        EXPECT_GE(*step.instant_upper_bound(), row.acked_kbps * 1000);
        EXPECT_GE(step.loss_based_estimate(), 0.5 * kCapacity);
    }
    EXPECT_LE(step.loss_based_estimate(), 1.15 * kCapacity);
}

// The floor is what the receiver got: under loss of the path's own the
// sender sends at the bound and the receiver gets less, so heavy random loss
// still brings the bound down to the loss's own figure.
TEST_F(Loss, RandomLossStillBringsTheBoundDown) {
    double sending = 4'000'000;
    for (int round = 0; round < 200; ++round) {
        acked = 0.8 * sending;  // 20 % lost
        const auto packets = static_cast<int>(sending * 0.1 / 8 / 1000);
        std::vector<PacketResult> r;
        for (int i = 0; i < packets; ++i) {
            r.push_back({t0 + std::chrono::microseconds(100'000 * round + 100'000 * i / packets), 1000, i % 5 == 0});
        }
        lc.loss_controller_update(false, acked, delay_based, r);
        lc.bound_by_delay_based(delay_based);
        if (lc.instant_upper_bound()) sending = std::min(sending, *lc.instant_upper_bound());
    }
    ASSERT_TRUE(lc.instant_upper_bound());
    EXPECT_NEAR(*lc.instant_upper_bound(), 100'000 / (0.2 - 0.05), 10'000);
}

}  // namespace
}  // namespace pelago::bwe
