// The estimator's update from transport-wide feedback, through the real
// send and receive registers.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/log/capture_sink.hpp"
#include "media/bwe/send_side_estimator.hpp"
#include "media/rtcp/twcc/recv_register.hpp"
#include "media/rtcp/twcc/send_register.hpp"

namespace pelago::bwe {
namespace {

using namespace std::chrono_literals;
using rtcp::TwccSeq;

// Each test drives the same loop: send() writes packets to the send register and, unless lost,
// their arrivals to the receive register; report() turns those arrivals into a feedback; apply()
// matches the feedback against the send register and hands the resulting range to the estimator.
// Times are offsets from t0, so the tests run on a simulated clock and never sleep.
class Estimator : public ::testing::Test {
protected:
    // `n` packets of `size` bytes, `gap` apart from `at`, each arriving
    // `delay` after it was sent (or lost when `lost` says so).
    void send(Duration at, int n, Duration gap, Duration delay, std::optional<TwccClusterId> cluster = std::nullopt,
              std::size_t size = 1200, bool lost = false) {
        for (int i = 0; i < n; ++i) {
            const Instant sent = t0 + at + i * gap;
            rtcp::register_twcc_seq(send_reg, {next_seq, cluster}, sent, size);
            // A lost packet skips only the arrival. It still takes a sequence number and stays in
            // the send register, so the feedback has a gap to report.
            if (!lost) rtcp::record_twcc_arrival(recv_reg, static_cast<std::uint16_t>(next_seq), sent + delay);
            ++next_seq;
        }
    }
    // The receiver's next feedback, arriving back at `at`.
    std::optional<rtcp::TwccRange> report(Duration at) {
        // The feedback is built 10 ms before it is applied, which stands for its way back. A
        // packet meant to be in it should have arrived by then, so the tests leave at least sent
        // time + delay + 10 ms before `at`.
        auto fb = rtcp::build_twcc_report(recv_reg, 1200, t0 + at - 10ms);
        if (!fb) return std::nullopt;
        return apply(*fb, at);
    }
    std::optional<rtcp::TwccRange> apply(const rtcp::Twcc& fb, Duration at) {
        auto range = rtcp::apply_twcc_report(send_reg, fb, t0 + at);
        // Without a matching range the estimator is left untouched, and the caller sees nullopt.
        if (range) e.bwe_update(send_reg, *range, t0 + at);
        return range;
    }
    // A feedback that reports `n` packets from `base` as lost.
    static rtcp::Twcc all_lost(std::uint16_t base, std::uint16_t n) {
        return rtcp::Twcc{.sender_ssrc = 1,
                          .ssrc = 2,
                          .base_seq = base,
                          .status_count = n,
                          .reference_time = 0,
                          .feedback_count = 0,
                          .chunks = {rtcp::PacketChunk::run(rtcp::TwccSymbol::NotReceived, n)},
                          .delta = {}};
    }

    Instant t0 = Instant{} + std::chrono::hours(9);
    TwccSeq next_seq = 0;
    rtcp::TwccSendRegister send_reg;
    rtcp::TwccRecvRegister recv_reg{200};
    SendSideEstimator e = new_bandwidth_estimator(1'000'000);
};

TEST_F(Estimator, StartsWithItsStartValues) {
    EXPECT_EQ(e.delay_based_estimate(), 1'000'000);
    EXPECT_EQ(e.loss_based_estimate(), 1'000'000);
    EXPECT_EQ(e.loss_state(), LossControllerState::DelayBased);
    EXPECT_FALSE(e.acknowledged_bitrate());
    EXPECT_FALSE(e.smoothed_rtt());
    EXPECT_FALSE(e.link_capacity());
    EXPECT_EQ(e.current_estimate(), 1'000'000);
    // 0.65 of the start value: 0.65 x 1,000,000 = 650,000.
    EXPECT_EQ(e.alr_detector().budget().target_rate(), 650'000);
    EXPECT_EQ(e.verdict(), BandwidthUsage::Normal);
}

TEST_F(Estimator, AFeedbackOfLostPacketsOnlyReachesTheLossPart) {
    // Nothing reaches the receive register here, so the feedback is written by hand with
    // all_lost() instead of coming from report().
    send(0ms, 10, 5ms, 0ms, std::nullopt, 1200, true);
    ASSERT_TRUE(apply(all_lost(0, 10), 100ms));
    EXPECT_FALSE(e.acknowledged_bitrate());
    EXPECT_FALSE(e.smoothed_rtt());
    EXPECT_EQ(e.trendline().num_of_deltas(), 0u);
    EXPECT_EQ(e.started_at(), t0 + 100ms);

    // The first ten packets alone do not complete an observation. The feedback 400 ms later closes
    // one that holds both batches, hence one observation with 10 + 10 = 20 packets.
    send(400ms, 10, 5ms, 0ms, std::nullopt, 1200, true);
    ASSERT_TRUE(apply(all_lost(10, 10), 500ms));
    ASSERT_EQ(e.loss_controller().num_observations(), 1u);
    const LossObservation& o = e.loss_controller().observations()[0];
    EXPECT_EQ(o.num_packets, 20u);
    EXPECT_EQ(o.num_lost, 20u);
    // All lost: the send target is bounded far below the start.
    ASSERT_TRUE(e.current_estimate());
    EXPECT_LT(*e.current_estimate(), 200'000);
}

TEST_F(Estimator, WithoutLossTheFirstTwoSecondsFollowTheDelayBasedEstimate) {
    // Feedbacks arrive from 150 ms to 1,550 ms, all inside the two seconds. The second loop
    // carries on at the same pace to 3,050 ms, well past them.
    for (int r = 0; r < 15; ++r) {
        send(r * 100ms, 20, 5ms, 30ms);
        ASSERT_TRUE(report(r * 100ms + 150ms));
        EXPECT_EQ(e.loss_based_estimate(), *e.delay_based_estimate());
    }
    EXPECT_FALSE(e.alr_detector().last_target()) << "the budget is not fed by feedback yet";
    EXPECT_EQ(e.loss_controller().num_observations(), 0u);
    // Past the two seconds the loss controller takes over.
    for (int r = 15; r < 30; ++r) {
        send(r * 100ms, 20, 5ms, 30ms);
        ASSERT_TRUE(report(r * 100ms + 150ms));
    }
    EXPECT_GT(e.loss_controller().num_observations(), 0u);
    EXPECT_TRUE(e.alr_detector().last_target());
}

TEST_F(Estimator, MeasuresThroughputRoundTripAndGroups) {
    // 1,200 bytes every 5 ms: 1.92 Mbit/s.
    for (int r = 0; r < 10; ++r) {
        // Twenty packets 5 ms apart fill the 100 ms round exactly, so rounds join without a pause
        // that would lower the measured rate. The last one leaves at 95 ms and arrives at 125 ms,
        // before the feedback is built at 140 ms.
        send(r * 100ms, 20, 5ms, 30ms);
        ASSERT_TRUE(report(r * 100ms + 150ms));
    }
    ASSERT_TRUE(e.acknowledged_bitrate());
    EXPECT_NEAR(*e.acknowledged_bitrate(), 1'920'000, 40'000);
    ASSERT_TRUE(e.smoothed_rtt());
    // Each feedback's largest round trip is its first packet's: 150 ms.
    EXPECT_EQ(*e.estimator_rtt(), 150ms);
    EXPECT_NEAR(std::chrono::duration<double>(*e.smoothed_rtt()).count(), 0.150, 1e-6);
    // 200 packets in pairs make about 100 groups, and a delta needs two neighbouring groups, so
    // slightly fewer than 100 deltas are possible.
    EXPECT_GE(e.trendline().num_of_deltas(), 95u) << "a group each 10 ms: two packets within 5 ms";
    EXPECT_EQ(e.delay_control().last_feedback(), t0 + 1050ms);
}

TEST_F(Estimator, SmoothsTheRoundTrip) {
    send(0ms, 1, 5ms, 30ms);
    ASSERT_TRUE(report(100ms));  // 100 ms
    send(100ms, 1, 5ms, 30ms);
    ASSERT_TRUE(report(300ms));  // 200 ms
    // The first sample sets the mean to 0.1 s with no deviation; the second moves it by an eighth
    // of the 0.1 s difference, to 0.1125 s. The variance becomes 0.875 x 0.125 x 0.1², a deviation
    // of about 33 ms.
    const double s = 0.1 + 0.125 * 0.1;
    EXPECT_NEAR(std::chrono::duration<double>(*e.smoothed_rtt()).count(), s, 1e-9);
    EXPECT_NEAR(e.rtt_deviation_secs(), std::sqrt(0.875 * 0.125 * 0.01), 1e-9);
    // Unlike the smoothed value, this is the plain mean of the samples: (100 + 200) / 2.
    EXPECT_EQ(*e.estimator_rtt(), 150ms);
}

TEST_F(Estimator, KeepsAtMost32RoundTripSamples) {
    for (int r = 0; r < 40; ++r) {
        send(r * 100ms, 1, 5ms, 10ms);
        // Round r measures 20 + r ms, so each sample differs. Were all 40 kept, the mean would be
        // 39.5 ms instead of 43.5 ms.
        ASSERT_TRUE(report(r * 100ms + std::chrono::milliseconds(20 + r)));
    }
    // The last 32 round trips are 28 ms .. 59 ms.
    const double mean_ms = std::chrono::duration<double, std::milli>(*e.estimator_rtt()).count();
    EXPECT_NEAR(mean_ms, (28 + 59) / 2.0, 1e-6);
}

TEST_F(Estimator, APacketReportedBeforeIsNotCountedAgain) {
    send(0ms, 20, 5ms, 30ms);
    auto fb = rtcp::build_twcc_report(recv_reg, 1200, t0 + 140ms);
    ASSERT_TRUE(fb);
    ASSERT_TRUE(apply(*fb, 150ms));
    const auto deltas = e.trendline().num_of_deltas();
    const auto rtt = e.estimator_rtt();
    // The register still yields a range for the repeated report, so the estimator itself has to
    // skip the packets. Counted again, the first packet would add a 250 ms round trip and lift the
    // mean from 150 ms to 200 ms.
    ASSERT_TRUE(apply(*fb, 250ms));  // the same report again
    EXPECT_EQ(e.trendline().num_of_deltas(), deltas);
    EXPECT_EQ(e.estimator_rtt(), rtt);
}

// A session first steps its estimator before it can pad (DTLS not keyed
// yet), which clears the probe controller; once it can, the first probes
// go at once, under the session's own target rule as under the stand-in.
TEST(EstimatorStart, ProbesOnceTheSessionCanPad) {
    const Instant t0 = Instant{} + std::chrono::hours(8);
    const auto delay_based_only = [](const SendSideEstimator& x) { return x.delay_based_estimate(); };
    for (const SendTargetRule rule : {SendTargetRule{&bounded_send_target}, SendTargetRule{delay_based_only}}) {
        SendSideEstimator e(1'000'000, rule);
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(e.handle_timeout(t0 + i * 10ms, false, 3'000'000));
        const auto first = e.handle_timeout(t0 + 50ms, true, 3'000'000);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->kind, ProbeKind::Initial);
        EXPECT_EQ(first->target_bitrate, 3'000'000);
    }
}

TEST_F(Estimator, AProbeResultSetsTheDelayBasedEstimate) {
    halvern::log::ScopedCapture cap;
    const auto first = e.handle_timeout(t0, true, 3'000'000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, ProbeKind::Initial);
    EXPECT_EQ(first->target_bitrate, 3'000'000);
    // One call hands out at most one cluster, so the second opening probe takes another call at
    // the same instant. The two aim at three and six times the start value.
    const auto second = e.handle_timeout(t0, true, 3'000'000);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->target_bitrate, 6'000'000);
    EXPECT_EQ(e.probe_estimator().probes().size(), 2u);

    // Cluster 0 sent at 3 Mbit/s, delivered at 2.4 Mbit/s.
    send(0ms, 8, 3200us, 20ms, first->cluster);
    auto fb = rtcp::build_twcc_report(recv_reg, 1200, t0 + 60ms);
    ASSERT_TRUE(fb);
    ASSERT_TRUE(apply(*fb, 70ms));
    const auto results = cap->find("pelago::bwe_::probe::estimator", "Probe result");
    ASSERT_FALSE(results.empty());
    EXPECT_TRUE(results.back().field_text("result").starts_with("estimate="));
    // 1,200 bytes every 3.2 ms is 3 Mbit/s, and the constant 20 ms delay keeps that spacing on
    // arrival.
    EXPECT_NEAR(*e.delay_based_estimate(), 3'000'000, 0.05 * 3'000'000);
    EXPECT_FALSE(e.link_capacity()) << "an opening probe says nothing of the link's capacity";

    e.probe_cluster_finished(first->cluster, t0 + 30ms);
    EXPECT_EQ(e.next_timeout(), t0 + 95ms) << "the controller's next update, 25 ms after the feedback";
    (void)e.handle_timeout(t0 + 1030ms, true, 3'000'000);
    // The second cluster was never reported finished, so it is the one that remains.
    EXPECT_EQ(e.probe_estimator().probes().size(), 1u) << "evaluated and removed 1 s after it finished";
}

TEST_F(Estimator, AProbeInTheApplicationLimitedRegionMeasuresTheLink) {
    halvern::log::ScopedCapture cap;
    std::optional<ProbeClusterConfig> periodic;
    for (Duration t = 0ms; t < 7s && !periodic; t += 100ms) {
        // Opening probes come out of the same call, so each step drains whatever is due and keeps
        // only the periodic one.
        while (auto c = e.handle_timeout(t0 + t, true, 1'000'000)) {
            if (c->kind == ProbeKind::PeriodicAlr) periodic = c;
        }
    }
    ASSERT_TRUE(periodic) << "nothing sent: the sender is application-limited";
    EXPECT_TRUE(e.alr_detector().in_region());
    send(6500ms, 8, 2ms, 20ms, periodic->cluster);
    ASSERT_TRUE(report(6600ms));
    ASSERT_TRUE(e.link_capacity());
    EXPECT_EQ(e.link_capacity_at(), t0 + 6600ms);
    EXPECT_FALSE(cap->find("pelago::bwe_::link_capacity_estimator",
                           fmt::format("Link capacity estimate updated to {} from probe", *e.link_capacity()))
                     .empty());
}

TEST_F(Estimator, ARangeOutsideTheRegisterIsAFault) {
    send(0ms, 5, 5ms, 10ms);
    // The register holds sequence numbers 0 to 4. The range begins inside it and runs beyond,
    // which must end the process rather than update from part of the range.
    EXPECT_DEATH(e.bwe_update(send_reg, rtcp::TwccRange{3, 9, 1}, t0), "feedback range walked past the send register's end");
}

TEST(SendTarget, TheLossControllersBoundsApply) {
    SendSideEstimator e = new_bandwidth_estimator(2'000'000);
    EXPECT_EQ(bounded_send_target(e), 2'000'000);
    const auto custom = [](const SendSideEstimator&) -> std::optional<double> { return 123; };
    // The unary plus turns the captureless lambda into a plain function pointer. Its 123 comes
    // back unchanged, so the start value does not bound a custom rule.
    SendSideEstimator ruled(2'000'000, +custom);
    EXPECT_EQ(ruled.current_estimate(), 123) << "the session's own rule";
}

}  // namespace
}  // namespace pelago::bwe
