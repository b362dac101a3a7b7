#pragma once
// The send-side bandwidth estimator.
//
// After each transport-wide feedback has been applied to the send register,
// `bwe_update` takes the records that feedback reported and the instant it
// arrived. It credits probe packets to their probes, measures the
// acknowledged throughput, groups packets by send time and feeds the group
// deltas to the trendline detector, smooths the round trip, lets the
// delay-based controller move its estimate and then the loss-based
// controller its own. Between feedbacks, the session's timer step
// (`handle_timeout`) runs the application-limited detector, the probe
// controller, the delay-based controller's own updates and the expiry of
// probe results.
//
// The estimator reads no clock: every instant comes from the caller or from
// the records. It is built by `new_bandwidth_estimator` with a start bitrate,
// and built afresh when the transport re-anchors it.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "media/bwe/acked_bitrate.hpp"
#include "media/bwe/alr_detector.hpp"
#include "media/bwe/arrival_group.hpp"
#include "media/bwe/delay_control.hpp"
#include "media/bwe/loss_controller.hpp"
#include "media/bwe/probe_control.hpp"
#include "media/bwe/probe_estimator.hpp"
#include "media/bwe/trendline.hpp"
#include "media/rtcp/twcc/send_register.hpp"

namespace pelago::bwe {

class SendSideEstimator;

// How the delay- and loss-based estimates combine into the estimate that
// the application-limited budget and the probe controller work from: the
// session's send target. The session decides the rule; `bounded_send_target`
// serves until it gives its own.
using SendTargetRule = std::optional<double> (*)(const SendSideEstimator&);

// The delay-based estimate, bounded by the loss-based estimate and, once the
// loss controller holds observations, by the delay-based estimate it was
// given and its instant upper bound (the maximum bitrate without one).
// Operands that are not numbers are passed over; no estimate when neither
// side has one.
[[nodiscard]] std::optional<double> bounded_send_target(const SendSideEstimator& estimator);

class SendSideEstimator {
public:
    static constexpr std::size_t kMaxRttSamples = 32;
    static constexpr double kRttSmoothing = 0.125;
    static constexpr Duration kStartupSpan = std::chrono::seconds(2);
    static constexpr Duration kAlrRefresh = std::chrono::milliseconds(500);
    // A link-capacity estimate older than this no longer caps the loss
    // controller (it is kept, and a later probe may raise it again).
    static constexpr Duration kLinkCapacityLifetime = std::chrono::seconds(60);

    // `log_session`: the session its log lines name (field `session`);
    // empty: none.
    explicit SendSideEstimator(double start_bitrate, SendTargetRule rule = &bounded_send_target,
                               std::string log_session = {});

    // One applied feedback: the range `apply_twcc_report` gave for it, and
    // when the feedback arrived. The range must be in the register.
    void bwe_update(const rtcp::TwccSendRegister& reg, const rtcp::TwccRange& range, Instant now);

    // The session's timer step. `can_probe`: some media can carry probe
    // padding; `desired_bitrate`: the session's (0 for none). Gives the probe
    // cluster the pacer is to run now, if one was started.
    [[nodiscard]] std::optional<ProbeClusterConfig> handle_timeout(Instant now, bool can_probe, double desired_bitrate);

    // Every non-padding packet the send path sends.
    void alr_detector_update(std::uint64_t bytes, Instant now) { alr_.alr_detector_update(bytes, now); }

    // The pacer sent all of a cluster (or found it complete).
    void probe_cluster_finished(TwccClusterId cluster, Instant now) { probes_.cluster_finished(cluster, now); }

    // When `handle_timeout` next has work.
    [[nodiscard]] Instant next_timeout() const;

    // Read by the session after an update.
    [[nodiscard]] std::optional<double> delay_based_estimate() const { return delay_.output(); }
    [[nodiscard]] double loss_based_estimate() const { return loss_.loss_based_estimate(); }
    [[nodiscard]] LossControllerState loss_state() const { return loss_.state(); }
    [[nodiscard]] std::optional<double> acknowledged_bitrate() const { return acked_.estimate(); }
    [[nodiscard]] std::optional<double> link_capacity() const { return link_capacity_; }
    [[nodiscard]] std::optional<Instant> link_capacity_at() const { return link_capacity_at_; }
    // Smoothed round trip (feedback arrival minus send), and the mean of the
    // recent samples.
    [[nodiscard]] std::optional<Duration> smoothed_rtt() const;
    [[nodiscard]] std::optional<Duration> estimator_rtt() const;
    [[nodiscard]] double rtt_deviation_secs() const { return rtt_deviation_; }
    [[nodiscard]] BandwidthUsage verdict() const { return trendline_.hypothesis(); }
    // The path drops packets: the latest feedback reported some lost, or
    // the overuse they began still lasts.
    [[nodiscard]] bool overflowing() const { return overflowing_; }
    // While the path drops packets, the share of the packets the feedbacks
    // since it began reported lost; 0 otherwise, and until they reported
    // enough packets to tell a queue's overflow from chance (of 20 packets
    // on a path losing 2 %, more than 3 are lost once in about 1,700 times).
    [[nodiscard]] double overflow_loss_share() const;
    // The estimate of the send target rule.
    [[nodiscard]] std::optional<double> current_estimate() const { return rule_(*this); }
    [[nodiscard]] std::optional<Instant> started_at() const { return started_at_; }

    [[nodiscard]] const TrendlineEstimator& trendline() const { return trendline_; }
    [[nodiscard]] const DelayControl& delay_control() const { return delay_; }
    [[nodiscard]] const LossController& loss_controller() const { return loss_; }
    [[nodiscard]] const ProbeControl& probe_control() const { return probe_; }
    [[nodiscard]] const ProbeEstimator& probe_estimator() const { return probes_; }
    [[nodiscard]] const AlrDetector& alr_detector() const { return alr_; }

private:
    [[nodiscard]] std::optional<double> take_probe_results(Instant now);
    void group_and_trend();
    void take_rtt(Duration max_rtt);
    void alr_budget_update();
    // Why the estimate is held, as the probe controller reads it.
    [[nodiscard]] std::uint8_t limited_cause() const;

    SendTargetRule rule_;
    TrendlineEstimator trendline_;
    DelayControl delay_;
    LossController loss_;
    AckedBitrateEstimator acked_;
    ProbeControl probe_;
    ProbeEstimator probes_;
    AlrDetector alr_;
    ArrivalGroup current_group_;
    std::optional<ArrivalGroup> previous_group_;
    std::deque<Duration> rtt_samples_;
    std::optional<double> smoothed_rtt_;  // seconds
    double rtt_variance_ = 0;
    double rtt_deviation_ = 0;
    std::optional<double> link_capacity_;
    std::optional<Instant> link_capacity_at_;
    std::optional<Instant> started_at_;
    // A feedback reported losses, and no verdict other than overuse came
    // since.
    bool overflowing_ = false;
    std::uint64_t overflow_lost_ = 0;
    std::uint64_t overflow_counted_ = 0;
    bool probing_allowed_ = false;
    // Per-update scratch, kept to spare allocations.
    std::vector<AckedPacket> acked_packets_;
    std::vector<PacketResult> results_;
    std::vector<TwccClusterId> touched_clusters_;
    std::string log_session_;
};

// The estimator with its start values: the delay-based estimate, the loss
// controller (temporal weights 0.9^k), the application-limited budget at
// `start_bitrate`; its log lines name `log_session` when it is not empty.
[[nodiscard]] SendSideEstimator new_bandwidth_estimator(double start_bitrate, std::string log_session = {});

}  // namespace pelago::bwe
