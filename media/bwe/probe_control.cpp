#include "media/bwe/probe_control.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "media/bwe/time_delta.hpp"

namespace pelago::bwe {

namespace {

using std::chrono::seconds;

constexpr double kFirstExponentialScale = 3.0;
constexpr double kSecondExponentialScale = 6.0;
constexpr double kFurtherExponentialScale = 2.0;
constexpr double kFurtherProbeThreshold = 0.7;
constexpr double kAlrScaleOnDesired = 1.0;
constexpr double kAlrScaleOnEstimate = 2.0;
constexpr double kSecondAlrScale = 2.0;
constexpr double kLossLimitedScale = 1.5;
constexpr double kLargeDropShare = 0.66;
constexpr double kLargeDropRecovery = 0.85;
constexpr Duration kStagnantAfter = seconds(5);

}  // namespace

void ProbeControl::clear_timers() {
    timer_1s_.reset();
    timer_5s_.reset();
    timer_15s_.reset();
}

void ProbeControl::probe_control_wake_now() {
    next_wake_up_ = already_happened();
    clear_timers();
}

ProbeClusterConfig ProbeControl::take_front() {
    ProbeClusterConfig config = pending_.front();
    pending_.pop_front();
    return config;
}

std::optional<ProbeClusterConfig> ProbeControl::step(Instant now, bool can_probe, double desired_bitrate) {
    if (can_probe) {
        if (!started_) {
            started_ = true;
            next_wake_up_ = now;
            clear_timers();
        }
    } else {
        pending_.clear();
        desired_.reset();
        known_.reset();
        last_seen_.reset();
        limited_at_.reset();
        probed_ = false;
        estimate_at_last_probe_.reset();
        clear_timers();
        if (started_) {
            started_ = false;
            next_wake_up_ = not_happening();
        }
    }

    if (desired_bitrate != 0 || desired_) {
        desired_ = desired_bitrate;
        next_wake_up_ = now;
        clear_timers();
    }

    if (now < next_wake_up_) return std::nullopt;
    next_wake_up_ = not_happening();
    if (!started_ || !desired_ || !known_) return std::nullopt;
    if (!pending_.empty()) return take_front();

    // The last step that saw the estimate fall, or limited by overuse or
    // loss: a stagnant estimate is one that stood 5 s since.
    if (!limited_at_ || limited_cause_ % 2 != 0 || (last_seen_ && *known_ < *last_seen_)) limited_at_ = now;
    // While the delay detector reports overuse or the loss controller is
    // decreasing nothing runs, and the estimate seen last stays the one from
    // before: a drop during an overuse is still a drop once it is over.
    if (!std::isfinite(*known_) || limited_cause_ % 2 != 0) return std::nullopt;
    const bool fired = probe_initial(now) || probe_exponential_increase(now) || probe_in_alr(now) ||
                       probe_after_large_drop(now) || probe_periodic(now);
    if (!fired) probe_when_stagnant(now);
    last_seen_ = known_;
    next_wake_up_ = probe_control_timeout(now);
    if (pending_.empty()) return std::nullopt;
    probe_control_wake_now();
    return take_front();
}

void ProbeControl::note_estimate(double estimate, std::uint8_t limited_cause) {
    const bool significant = known_ ? estimate < 0.95 * *known_ || estimate > 1.05 * *known_ : estimate != 0;
    if (significant || limited_cause != limited_cause_) {
        known_ = estimate;
        limited_cause_ = limited_cause;
        probe_control_wake_now();
    }
}

void ProbeControl::note_probe_result(TwccClusterId cluster, double estimate) {
    // A probe that came back under the threshold it set ends the
    // exponential chain, and the threshold would stand at 70 % of a rate the
    // path refused: only the delay-based increase, 8 % a second at most,
    // could reach it, and once the path had more to give (a capacity step
    // back up from 1.5 to 20 Mbit/s, after probes at twice 10 Mbit/s) the
    // estimate took 12 to 18 s to come back. The threshold is 70 % of the
    // probe this result itself would call for, so the next exponential
    // probe comes once the estimate has grown past what the path gave.
    if (last_cluster_ == cluster) lower_probe_further(estimate);
}

void ProbeControl::lower_probe_further(double found) {
    min_bitrate_to_probe_further_ =
        std::min(min_bitrate_to_probe_further_, kFurtherProbeThreshold * kFurtherExponentialScale * found);
}

void ProbeControl::follow_alr(std::optional<Instant> detector_started_at, Instant now) {
    if (detector_started_at && !alr_start_) {
        alr_start_ = detector_started_at;
        alr_end_.reset();
    } else if (!detector_started_at && alr_start_ && !alr_end_) {
        alr_start_.reset();
        alr_end_ = now;
    } else {
        return;
    }
    next_wake_up_ = now;
    clear_timers();
}

void ProbeControl::queue_probe(double bitrate, ProbeKind kind, Instant now) {
    if (bitrate < kMinProbeBitrate) return;
    last_cluster_ = TwccClusterId{next_cluster_};
    pending_.push_back(ProbeClusterConfig{.cluster = TwccClusterId{next_cluster_++},
                                          .target_bitrate = bitrate,
                                          .target_duration = kTargetDuration,
                                          .min_packet_count = kMinPacketCount,
                                          .min_probe_delta = kMinProbeDelta,
                                          .kind = kind});
    probed_ = true;
    estimate_at_last_probe_ = known_;
    last_probe_at_ = now;
    min_bitrate_to_probe_further_ = kFurtherProbeThreshold * bitrate;
    last_probe_kind_ = kind;
}

bool ProbeControl::recent_opening(Instant now) const {
    return probed_ && (last_probe_kind_ == ProbeKind::Initial || last_probe_kind_ == ProbeKind::Exponential) &&
           now - last_probe_at_ <= seconds(1);
}

bool ProbeControl::probe_initial(Instant now) {
    if (probed_) return false;
    const double e = *known_;
    queue_probe(std::min(kFirstExponentialScale * e, cap()), ProbeKind::Initial, now);
    queue_probe(std::min(kSecondExponentialScale * e, cap()), ProbeKind::Initial, now);
    return true;
}

bool ProbeControl::probe_exponential_increase(Instant now) {
    const double e = *known_;
    if (!pending_.empty() || !probed_ || e < min_bitrate_to_probe_further_) return false;
    if (estimate_at_last_probe_ == e && probed_within(now, seconds(1))) return false;
    const double p = limited_cause_ == 2 ? e * kFurtherExponentialScale : e * kLossLimitedScale * 1.05;
    if (p >= cap() && min_bitrate_to_probe_further_ >= kFurtherProbeThreshold * cap()) return false;
    queue_probe(std::min(p, cap()), ProbeKind::Exponential, now);
    return true;
}

bool ProbeControl::probe_in_alr(Instant now) {
    if (recent_opening(now) || !in_region()) return false;
    const std::optional<double> previous = previous_desired_;
    const double d = *desired_;
    previous_desired_ = d;
    const double e = *known_;
    if (e >= d || !previous || !(d > *previous)) return false;
    const double first = std::min({kAlrScaleOnDesired * d, kAlrScaleOnEstimate * e, cap()});
    queue_probe(first, ProbeKind::IncreaseAlr, now);
    if (kAlrScaleOnEstimate * e >= kSecondAlrScale * d && kSecondAlrScale * d > first) {
        queue_probe(std::min(kSecondAlrScale * d, cap()), ProbeKind::IncreaseAlr, now);
    }
    return true;
}

bool ProbeControl::probe_after_large_drop(Instant now) {
    if (recent_opening(now)) return false;
    const double e = *known_;
    if (!drop_at_ && last_seen_ && kLargeDropShare * *last_seen_ > e) {
        estimate_before_drop_ = last_seen_;
        drop_at_ = now;
        // The probes before the drop measured the path before it: their
        // threshold for probing further is one the estimate now reaches by
        // the delay-based increase alone, if ever. It starts over from the
        // new estimate, as if a probe had just come back with it.
        lower_probe_further(e);
    }
    if (!drop_at_) return false;
    if (now - *drop_at_ > seconds(5)) {
        drop_at_.reset();
        estimate_before_drop_.reset();
        return false;
    }
    const bool region_just_ended = alr_end_ && now - *alr_end_ < seconds(3);
    if (!in_region() && !region_just_ended) return false;
    if (probed_within(now, seconds(5))) return false;
    queue_probe(std::min(kLargeDropRecovery * *estimate_before_drop_, cap()), ProbeKind::LargeDrop, now);
    drop_at_.reset();
    estimate_before_drop_.reset();
    return true;
}

bool ProbeControl::probe_periodic(Instant now) {
    if (recent_opening(now) || !in_region() || probed_within(now, seconds(5))) return false;
    queue_probe(std::min(kSecondAlrScale * *desired_, cap()), ProbeKind::PeriodicAlr, now);
    return true;
}

// Stagnant is an estimate below the desired bitrate that has neither fallen
// nor been limited by overuse or loss for 5 s; it is probed at twice
// itself, and again every 5 s while it stays so. Counted as an estimate that
// has not moved for 15 s, one that climbs slowly (additively near the
// capacity of the cuts it remembers) or stands held at 1.5 times what a
// sender spending less than its budget sends never was stagnant, and the
// exponential probe waits for 1.4 times what the last probe found: after a
// step from 1.5 back to 20 Mbit/s such an estimate climbed 5 % a second
// for 7 to 11 s, or stood at its ceiling for 15 s. Waiting 5 s after a fall
// or a limit, the probe finds the queue drained; one sent while it
// overflowed comes back with what was left of it.
bool ProbeControl::probe_when_stagnant(Instant now) {
    if (recent_opening(now) || in_region() || !limited_at_ || now - *limited_at_ < kStagnantAfter) return false;
    const double e = *known_;
    if (e >= *desired_ || probed_within(now, kStagnantAfter)) return false;
    const std::size_t before = pending_.size();
    queue_probe(std::min(2 * e, cap()), ProbeKind::Stagnant, now);
    return pending_.size() > before;
}

Instant ProbeControl::probe_control_timeout(Instant now) {
    std::optional<Instant>* timer = &timer_15s_;
    Duration wait = seconds(15);
    if (probed_ && (last_probe_kind_ == ProbeKind::Initial || last_probe_kind_ == ProbeKind::Exponential)) {
        timer = &timer_1s_;
        wait = seconds(1);
    } else if (in_region() || (known_ && desired_ && *known_ < *desired_)) {
        timer = &timer_5s_;
        wait = seconds(5);
    }
    if (!*timer) *timer = instant_add_delta(now, wait);
    return **timer;
}

}  // namespace pelago::bwe
