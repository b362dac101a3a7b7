/*
 * Turns transport-wide feedback into a send-rate estimate by running several estimators in a fixed
 * order. bwe_update first sorts the reported packets into received and lost, then passes them
 * through probes, throughput, trend and round trip to the delay-based controller, whose output
 * finally feeds the loss-based one. handle_timeout does the work that depends on time passing and
 * may start a probe cluster. Both end up moving the same controllers, and alr_budget_update passes
 * a changed target on to the probe controller and the application-limited detector.
 */
#include "media/bwe/send_side_estimator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "media/common/log.hpp"
#include "media/common/fault.hpp"
#include "media/bwe/time_delta.hpp"

namespace pelago::bwe {

namespace {

// One packet lost of 1000 still passes, so in a feedback of fewer packets a single loss is already
// too much.
constexpr double kStartupLossShare = 0.001;
// A probe that found less than this share of its rate was refused by the
// path.
constexpr double kRefusedShare = 0.9;

std::array<double, LossController::kObservationWindow> temporal_weights() {
    std::array<double, LossController::kObservationWindow> w{};
    for (std::size_t k = 0; k < w.size(); ++k) w[k] = std::pow(0.9, static_cast<double>(k));
    return w;
}

}  // namespace

// With a loss-based estimate of 900,000, a delay-based one of 1,200,000 and an instant upper bound
// of 800,000, the target is 800,000, or 900,000 while the loss controller is in its DelayBased
// state. A loss-based estimate that is not finite skips the whole bound and leaves the delay-based
// estimate alone.
std::optional<double> bounded_send_target(const SendSideEstimator& e) {
    const LossController& loss = e.loss_controller();
    std::optional<double> bound;
    if (std::isfinite(loss.loss_based_estimate())) {
        bound = loss.loss_based_estimate();
        if (loss.has_observations()) {
            if (std::isfinite(loss.delay_based_estimate())) bound = std::fmin(*bound, loss.delay_based_estimate());
            // The loss bound binds while the controller holds the estimate
            // for loss; while it follows the delay-based estimate (its model
            // puts the loss on the path, not on our rate) the target does
            // too.
            const std::optional<double> instant = loss.instant_upper_bound();
            if (loss.state() != LossControllerState::DelayBased) {
                bound = std::fmin(*bound, instant && std::isfinite(*instant) ? *instant : loss.max_bitrate());
            }
        }
    }
    const std::optional<double> delay = e.delay_based_estimate();
    if (delay && bound) return std::fmin(*delay, *bound);
    return delay ? delay : bound;
}

// A null rule is replaced by the default, because current_estimate calls rule_ without testing it.
SendSideEstimator::SendSideEstimator(double start_bitrate, SendTargetRule rule, std::string log_session)
    : rule_(rule != nullptr ? rule : &bounded_send_target),
      delay_(start_bitrate),
      loss_(start_bitrate, temporal_weights()),
      alr_(start_bitrate),
      log_session_(std::move(log_session)) {
    touched_clusters_.reserve(10);
    trendline_.set_log_session(log_session_);
    loss_.set_log_session(log_session_);
    probes_.set_log_session(log_session_);
    alr_.set_log_session(log_session_);
}

SendSideEstimator new_bandwidth_estimator(double start_bitrate, std::string log_session) {
    return SendSideEstimator(start_bitrate, &bounded_send_target, std::move(log_session));
}

void SendSideEstimator::bwe_update(const rtcp::TwccSendRegister& reg, const rtcp::TwccRange& range, Instant now) {
    // The startup span counts from the first feedback, not from construction.
    if (!started_at_) started_at_ = now;

    // Collect this feedback's records: those it was the first to report
    // received, or that it reports lost.
    acked_packets_.clear();
    results_.clear();
    touched_clusters_.clear();
    std::uint64_t counted = 0;
    std::uint64_t lost = 0;
    std::optional<Duration> max_rtt;
    SeqNo walked = range.first;
    for (const rtcp::TwccSendRecord& rec : reg.records(range)) {
        if (rec.seq() != walked) detail::fault("send register record out of sequence in a feedback range");
        ++walked;
        // The range can cover packets that a different feedback reported; their counter differs,
        // and skipping them keeps a packet from being counted twice.
        if (!rec.recv_report || rec.recv_report->apply_report_counter != range.apply_report_counter) continue;
        ++counted;
        const std::optional<Instant>& remote = rec.recv_report->remote_recv_time;
        results_.push_back(PacketResult{rec.local_send_time, rec.size, !remote});
        if (!remote) {
            ++lost;
            continue;
        }
        acked_packets_.push_back(
            AckedPacket{rec.seq(), rec.size, rec.local_send_time, *remote, rec.recv_report->local_recv_time});
        // Includes the time the receiver held its report. Only the largest value of a feedback
        // becomes a round-trip sample.
        const Duration rtt = rec.recv_report->local_recv_time - rec.local_send_time;
        max_rtt = max_rtt ? std::max(*max_rtt, rtt) : rtt;
        if (const auto& cluster = rec.packet_id.cluster) {
            probes_.credit(*cluster, rec.local_send_time, *remote, rec.size);
            // Keeps each cluster once, ordered by its last packet: packets of clusters 1, 2, 1
            // leave the list as 2, 1. take_probe_results relies on this, since the last estimate
            // in the list wins.
            if (touched_clusters_.empty() || touched_clusters_.back() != *cluster) {
                std::erase(touched_clusters_, *cluster);
                touched_clusters_.push_back(*cluster);
            }
        }
    }
    if (walked != range.last + 1) detail::fault("feedback range walked past the send register's end");

    // Has to follow the loop above, which credits this feedback's packets to their probes.
    const std::optional<double> probe_result = take_probe_results(now);
    sort_acked_packets(acked_packets_);
    for (const AckedPacket& p : acked_packets_) acked_.update(p.remote_recv_time, p.size, p.local_send_time);
    group_and_trend();
    if (max_rtt) take_rtt(*max_rtt);

    const std::optional<Duration> rtt = smoothed_rtt();
    // Lost packets say the queue overflowed: what arrives is then what the
    // path carries, for as long as the overuse they belong to lasts. Without
    // them the latest window is only what the sender chose to send in it (a
    // small frame, a still screen).
    const bool was_overflowing = overflowing_;
    overflowing_ = lost > 0 || (overflowing_ && trendline_.hypothesis() == BandwidthUsage::Overuse);
    // The tallies restart when the previous feedback left no overflow, so they cover one whole
    // overflow, across several feedbacks, and not the one before it.
    if (!was_overflowing) overflow_lost_ = overflow_counted_ = 0;
    if (overflowing_) {
        overflow_lost_ += lost;
        overflow_counted_ += counted;
    }
    delay_.set_arrival_rate(overflowing_ ? acked_.latest_window() : std::nullopt);
    delay_.delay_control_update(trendline_.hypothesis(), acked_.estimate(), probe_result, rtt, now);
    delay_.set_last_feedback(now);

    const std::optional<double> delay_based = delay_based_estimate();
    if (!delay_based) return;
    const bool startup = now - *started_at_ <= kStartupSpan;
    // The test for zero comes first because 0/0 is NaN, which would fail the comparison and send
    // an empty feedback to the loss controller. This branch returns before alr_budget_update, so
    // the next handle_timeout passes the target on.
    if (startup && (counted == 0 || static_cast<double>(lost) / static_cast<double>(counted) <= kStartupLossShare)) {
        loss_.follow(*delay_based);
        return;
    }
    loss_.loss_controller_update(probe_result.has_value(), acked_.estimate(), *delay_based, results_);
    loss_.bound_by_delay_based(*delay_based);
    alr_budget_update();
}

// The probes stay in place, so a cluster whose packets are spread over several feedbacks can yield
// a fresh estimate with each of them.
std::optional<double> SendSideEstimator::take_probe_results(Instant now) {
    std::optional<double> taken;
    for (TwccClusterId cluster : touched_clusters_) {
        const std::optional<ProbeResult> result = probes_.result(cluster);
        if (!result || !result->estimate) continue;
        PELAGO_TRACE("pelago::bwe_::probe::estimator", log_session_, "Probe result", {"result", result->text});
        taken = result->estimate;
        probe_.note_probe_result(cluster, *result->estimate);
        const ProbeClusterConfig& config = probes_.find(cluster)->config;
        // For a target of 1,000,000 an estimate of 850,000 counts as refused and one of 900,000
        // does not.
        if (*result->estimate < kRefusedShare * config.target_bitrate) delay_.note_refused_probe(*result->estimate, now);
        const ProbeKind kind = config.kind;
        if ((kind == ProbeKind::IncreaseAlr || kind == ProbeKind::PeriodicAlr) && std::isfinite(*result->estimate)) {
            // A lower estimate never reduces the capacity but still renews its time: after
            // 2,000,000 a result of 1,500,000 keeps 2,000,000 for another lifetime.
            link_capacity_ = link_capacity_ ? std::max(*link_capacity_, *result->estimate) : *result->estimate;
            link_capacity_at_ = now;
            PELAGO_TRACE("pelago::bwe_::link_capacity_estimator", log_session_, fmt::format("Link capacity estimate updated to {} from probe", *link_capacity_));
        }
    }
    return taken;
}

// A group closes only when a packet of the next one arrives, and a delta needs two closed groups.
// With groups A, B and C, the first packet of B closes A without a delta, and the first packet of
// C closes B and reports B minus A. The open group carries over to the next feedback.
void SendSideEstimator::group_and_trend() {
    for (const AckedPacket& p : acked_packets_) {
        if (current_group_.offer(p) != GroupOffer::NewGroup) continue;
        if (previous_group_) {
            const ArrivalGroup& closed = current_group_;
            trendline_.trendline_update(delta_between(closed.last_remote_recv_time, previous_group_->last_remote_recv_time),
                                        delta_between(closed.last_local_send_time, previous_group_->last_local_send_time),
                                        closed.last_remote_recv_time);
        }
        previous_group_ = current_group_;
        current_group_ = ArrivalGroup{};
        (void)current_group_.offer(p);
    }
}

// The first sample is taken as it is, with no variance. After 0.100 s, a sample of 0.180 s moves
// the mean to 0.110 and the variance to 0.875 * 0.125 * 0.0064 = 0.0007, a deviation of about
// 0.026 s. The variance uses the distance from the old mean, hence the copy in s.
void SendSideEstimator::take_rtt(Duration max_rtt) {
    while (rtt_samples_.size() > kMaxRttSamples - 1) rtt_samples_.pop_front();
    rtt_samples_.push_back(max_rtt);
    const double x = std::chrono::duration<double>(max_rtt).count();
    if (!smoothed_rtt_) {
        smoothed_rtt_ = x;
        return;
    }
    const double s = *smoothed_rtt_;
    smoothed_rtt_ = s + kRttSmoothing * (x - s);
    rtt_variance_ = (1 - kRttSmoothing) * (rtt_variance_ + kRttSmoothing * (x - s) * (x - s));
    rtt_deviation_ = std::sqrt(rtt_variance_);
}

double SendSideEstimator::overflow_loss_share() const {
    constexpr std::uint64_t kTellingSample = 20;
    if (!overflowing_ || overflow_counted_ < kTellingSample) return 0;
    return static_cast<double>(overflow_lost_) / static_cast<double>(overflow_counted_);
}

std::optional<Duration> SendSideEstimator::smoothed_rtt() const {
    if (!smoothed_rtt_) return std::nullopt;
    return from_seconds(*smoothed_rtt_);
}

std::optional<Duration> SendSideEstimator::estimator_rtt() const {
    if (rtt_samples_.empty()) return std::nullopt;
    Duration sum{};
    for (Duration d : rtt_samples_) sum += d;
    return sum / static_cast<Duration::rep>(rtt_samples_.size());
}

// Overuse takes precedence over the loss state. Otherwise the enum's numeric value is handed on,
// so renumbering LossControllerState changes what the probe controller reads.
std::uint8_t SendSideEstimator::limited_cause() const {
    return trendline_.hypothesis() == BandwidthUsage::Overuse ? ProbeControl::kCauseDelayOveruse
                                                              : static_cast<std::uint8_t>(loss_.state());
}

void SendSideEstimator::alr_budget_update() {
    const std::optional<double> e = current_estimate();
    // Passes on changes only, so repeated calls with the same target do nothing.
    if (!e || alr_.last_target() == *e) return;
    probe_.note_estimate(*e, limited_cause());
    alr_.set_estimate(*e);
}

std::optional<ProbeClusterConfig> SendSideEstimator::handle_timeout(Instant now, bool can_probe,
                                                                    double desired_bitrate) {
    probing_allowed_ = can_probe;
    // Without traffic nothing else would update the detector, so an update of zero bytes lets it
    // see the time pass.
    if (can_probe && (!alr_.last_update() || now - *alr_.last_update() >= kAlrRefresh)) {
        alr_.alr_detector_update(0, now);
    }
    probe_.follow_alr(alr_.started_at(), now);
    loss_.set_alr(alr_.started_at().has_value(), alr_.started_at());
    if (link_capacity_ && link_capacity_at_ && now - *link_capacity_at_ <= kLinkCapacityLifetime) {
        loss_.set_link_capacity(link_capacity_);
    } else {
        loss_.set_link_capacity(std::nullopt);
        if (link_capacity_) {
            PELAGO_TRACE("pelago::bwe_::link_capacity_estimator", log_session_, "Link capacity estimate expired");
        }
    }
    alr_budget_update();

    // The probe controller forgets the estimate while probing is off; it
    // learns it again as soon as the session can probe, or its first
    // probes would wait for the estimate to change.
    if (can_probe && !probe_.known_estimate()) {
        if (const auto e = current_estimate(); e && *e != 0) probe_.note_estimate(*e, limited_cause());
    }
    std::optional<ProbeClusterConfig> started = probe_.step(now, can_probe, desired_bitrate);
    // A cluster the estimator did not admit must not reach the pacer: its packets would have no
    // probe to be credited to.
    if (started && !probes_.admit(*started, now)) started.reset();

    delay_.handle_timeout(trendline_.hypothesis(), acked_.estimate(), estimator_rtt(), now);
    probes_.probe_result(now);
    return started;
}

// While probing is allowed and the detector has never run, the answer is an instant already past,
// so that handle_timeout runs at once.
Instant SendSideEstimator::next_timeout() const {
    Instant next = std::min({delay_.next_update(), probe_.next_wake_up(), probes_.next_deadline()});
    if (probing_allowed_) {
        next = alr_.last_update() ? std::min(next, instant_add_delta(*alr_.last_update(), kAlrRefresh))
                                  : already_happened();
    }
    return next;
}

}  // namespace pelago::bwe
