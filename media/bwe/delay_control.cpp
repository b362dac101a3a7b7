#include "media/bwe/delay_control.hpp"

#include <algorithm>
#include <cmath>

#include "media/bwe/detail/clamp.hpp"
#include "media/bwe/time_delta.hpp"

namespace pelago::bwe {

namespace {

constexpr double kBeta = 0.85;
constexpr double kMaxAckedFactor = 1.5;
constexpr double kMinIncrease = 1000;
// How long a refused probe's result stands for what the path carries in a
// cut.
constexpr Duration kRefusedProbeFresh = std::chrono::seconds(1);

}  // namespace

DelayControl::DelayControl(double start_bitrate)
    : estimate_(start_bitrate), output_(start_bitrate), next_update_(already_happened()) {}

Duration DelayControl::response_window() const {
    if (!rtt_) return std::chrono::milliseconds(100);
    return std::clamp<Duration>(*rtt_, std::chrono::milliseconds(10), std::chrono::milliseconds(200));
}

void DelayControl::delay_control_update(BandwidthUsage verdict, std::optional<double> acked,
                                        std::optional<double> probe_result, std::optional<Duration> rtt, Instant now) {
    if (probe_result) {
        estimate_ = detail::clamp_bitrate(*probe_result, min_, max_);
        last_change_ = now;
        output_ = estimate_;
    } else if (acked) {
        acked_ = acked;
        if (rtt) rtt_ = rtt;
        switch (verdict) {
            case BandwidthUsage::Overuse: decrease(*acked, now); break;
            case BandwidthUsage::Underuse: state_ = RateAction::Hold; break;
            case BandwidthUsage::Normal:
                // Right after a decrease an increase verdict only holds.
                if (state_ == RateAction::Decrease) {
                    state_ = RateAction::Hold;
                } else {
                    increase(*acked, now);
                }
                break;
        }
        output_ = estimate_;
    }
    next_update_ = instant_add_delta(now, kUpdateInterval);
}

void DelayControl::decrease(double acked, Instant now) {
    state_ = RateAction::Decrease;
    capacity_.on_decrease(acked);
    if (!last_change_ || now - *last_change_ >= response_window() || acked < 0.5 * estimate_) {
        state_ = RateAction::Hold;
        // After a capacity drop the smoothed acknowledged rate trails what
        // arrives by a second or more; a cut from it stays above the new
        // capacity while the queue overflows.
        double carried = arrival_ ? std::min(acked, *arrival_) : acked;
        // After a drop from 20 to 1.5 Mbit/s a probe back to 0.85 of the
        // old estimate (postponed 3 s by the probes before the drop) filled
        // the queue; the overuse it showed met a sender held at half the
        // path by the viewer's loss report, and a cut from what that
        // sender sent put the estimate at 0.43 of the path.
        if (refused_found_ && now - refused_at_ <= kRefusedProbeFresh) carried = std::max(carried, *refused_found_);
        estimate_ = detail::clamp_bitrate(std::min(estimate_, kBeta * carried), min_, max_);
        last_change_ = now;
    }
}

void DelayControl::increase(double acked, Instant now) {
    state_ = RateAction::Increase;
    if (estimate_ >= kMaxAckedFactor * acked + 10'000) {
        last_change_ = now;
        return;
    }
    if (!last_change_) last_change_ = now;
    if (capacity_.far_above(acked)) capacity_.reset_to(acked);
    const double t = in_seconds(now - *last_change_);
    double increase = 0;
    if (capacity_.within(acked)) {
        // Near capacity: about half a packet per round trip.
        const double frame_bits = estimate_ / 30;
        const double packets = std::ceil(frame_bits / kPacketBits);
        const double rtt_s = rtt_ ? in_seconds(*rtt_) : 0.0;
        increase = frame_bits / packets * std::min(t / (rtt_s + 0.1), 1.0) * 0.5;
    } else {
        increase = (std::pow(1.08, std::min(t, 1.0)) - 1) * estimate_;
    }
    estimate_ = detail::clamp_bitrate(std::min(estimate_ + std::max(increase, kMinIncrease), kMaxAckedFactor * acked),
                                      min_, max_);
    last_change_ = now;
}

void DelayControl::handle_timeout(BandwidthUsage verdict, std::optional<double> acked, std::optional<Duration> rtt,
                                  Instant now) {
    if (now < next_update_) return;
    const Duration allowance = rtt ? std::min<Duration>(2 * *rtt, kFeedbackAllowance) : kFeedbackAllowance;
    if (!last_feedback_ || (now > *last_feedback_ && now - *last_feedback_ > allowance)) {
        next_update_ = instant_add_delta(now, rtt ? std::min<Duration>(*rtt, kUpdateInterval) : kUpdateInterval);
        return;
    }
    delay_control_update(verdict, acked, std::nullopt, rtt, now);
}

}  // namespace pelago::bwe
