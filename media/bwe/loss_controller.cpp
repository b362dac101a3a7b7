/*
 * Turns per-packet loss results into a bitrate estimate by fitting a loss model to a window of
 * observations. Packets gather in partial counters until their send times span more than 250 ms;
 * the observation they form goes into the ring and triggers update_estimate, which scores
 * candidate bandwidths and passes the best through the limits of the current state. A change of
 * the application-limited state clears the window but keeps the estimate, and bound_by_delay_based
 * can lower the estimate between observations. Every interval here is measured on packet send
 * times, not on a clock.
 */
#include "media/bwe/loss_controller.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "media/common/log.hpp"
#include "media/bwe/time_delta.hpp"

namespace pelago::bwe {

namespace {

using std::chrono::milliseconds;

constexpr const char* kLossControllerTarget = "pelago::bwe_::loss_controller";
// Stands for a limit that is not in force: std::min ignores it and the isfinite checks skip it.
constexpr double kInf = std::numeric_limits<double>::infinity();

constexpr Duration kObservationMin = milliseconds(250);
constexpr Duration kWindowLimitRefresh = milliseconds(300);
constexpr double kRampUpMaxoutSecs = 60;
constexpr double kRampUpFactor = 60;
constexpr double kInstantBoundOffset = 0.05;
constexpr double kInstantBoundBalance = 100'000;
constexpr double kInherentBoundOffset = 0.05;
constexpr double kInherentBoundBalance = 100'000;
constexpr double kInherentLossLowerBound = 0.001;
constexpr double kNewtonStepSize = 0.75;
constexpr double kIncreaseFactor = 1.5;
constexpr double kRecoveringIncreaseFactor = 1.2;
constexpr double kRecoveringTestFactor = 1.3;
constexpr double kRecoveryGrowthFactor = 2.0;
constexpr Duration kInitialRecoveryWindow = milliseconds(300);
constexpr Duration kMaxRecoveryWindow = std::chrono::seconds(60);
constexpr std::array<double, 3> kCandidateFactors = {1.02, 1.0, 0.95};
constexpr double kBiasLinear = 0.0002;
constexpr double kBiasLogarithmic = 0.02;
constexpr double kPreferenceThreshold = 0.2;
constexpr double kPreferenceSmoothing = 0.002;
constexpr double kWindowLimitFactor = 1.3;
constexpr double kMinWindowLimit = 5000;

// The most loss the model may blame on the path itself, which shrinks as bandwidth grows: 0.05 +
// 100,000 / 1,000,000 = 0.15 at 1 Mbit/s, and the cap of 1.0 at 100 kbit/s. Zero is handled first
// to avoid the division.
double inherent_loss_upper_bound(double bandwidth) {
    if (bandwidth == 0) return 1.0;
    return std::min(1.0, kInherentBoundOffset + kInherentBoundBalance / bandwidth);
}

}  // namespace

std::string_view text(LossControllerState state) {
    switch (state) {
        case LossControllerState::Increasing: return "Increasing";
        case LossControllerState::Decreasing: return "Decreasing";
        case LossControllerState::DelayBased: return "DelayBased";
    }
    return "DelayBased";
}

LossController::LossController(double start_bitrate, const std::array<double, kObservationWindow>& weights)
    : weights_(weights), estimate_(start_bitrate) {}

// The inputs are stored before the check for empty results, so a call without packets still
// applies a probe result and refreshes the rates. An absent acknowledged bitrate leaves the
// previous one in place.
void LossController::loss_controller_update(bool probe_result_present, std::optional<double> acknowledged_bitrate,
                                            double delay_based_estimate, std::span<const PacketResult> results) {
    if (probe_result_present) estimate_ = delay_based_estimate;
    if (acknowledged_bitrate) acked_ = *acknowledged_bitrate;
    delay_based_ = delay_based_estimate;
    if (results.empty()) {
        PELAGO_DEBUG(kLossControllerTarget, log_session_, "packet results is empty");
        return;
    }
    if (form_observation(results)) update_estimate();
}

// Adds the packets to the partial counters and returns true only when they complete an
// observation. The counters carry over between calls, so short feedback reports add up.
bool LossController::form_observation(std::span<const PacketResult> results) {
    Instant latest = results.front().local_send_time;
    for (const PacketResult& r : results) {
        ++partial_packets_;
        partial_size_ += r.size;
        if (r.lost) {
            ++partial_lost_;
            partial_lost_size_ += r.size;
        }
        latest = std::max(latest, r.local_send_time);
    }
    // The first report only sets where the interval starts; its packets stay in the counters and
    // count towards the first observation.
    if (!last_observation_) {
        last_observation_ = latest;
        return false;
    }
    // Feedback that brings no later send time, or a span of 250 ms or less, keeps gathering. This
    // also keeps the elapsed time used as a divisor above zero.
    if (latest <= *last_observation_ || latest - *last_observation_ <= kObservationMin) return false;

    const double elapsed = in_seconds(latest - *last_observation_);
    last_observation_ = latest;
    const std::uint64_t id = num_observations_++;
    // The id picks the slot, so a new observation overwrites the oldest once the ring is full.
    // 62,500 bytes over 0.5 s give a sending rate of 1,000,000 bit/s.
    ring_[id % kObservationWindow] = LossObservation{.num_packets = partial_packets_,
                                                     .size = partial_size_,
                                                     .num_lost = partial_lost_,
                                                     .lost_size = partial_lost_size_,
                                                     .num_received = partial_packets_ - partial_lost_,
                                                     .sending_rate = static_cast<double>(partial_size_) * 8 / elapsed,
                                                     .id = id,
                                                     .valid = true};
    partial_packets_ = partial_lost_ = partial_size_ = partial_lost_size_ = 0;
    return true;
}

// Indexes the weights by age: the newest observation has age 0. Call it for valid entries only,
// since a cleared slot's id says nothing of its age.
double LossController::weight(const LossObservation& o) const { return weights_[(num_observations_ - 1) - o.id]; }

// The loss share is counted in bytes, not packets, and weighted by age; an empty window gives 0.
double LossController::average_loss() const {
    double lost = 0;
    double total = 0;
    for (const LossObservation& o : ring_) {
        if (!o.valid) continue;
        lost += weight(o) * static_cast<double>(o.lost_size);
        total += weight(o) * static_cast<double>(o.size);
    }
    return total == 0 ? 0.0 : lost / total;
}

// Observations from one application-limited state are not mixed with those from the other, so a
// flip drops the window, the partial counters and the instant bound. num_observations_ goes on
// counting, which keeps the ages computed in weight right for the observations that follow.
void LossController::set_alr(bool in_alr, std::optional<Instant> alr_start) {
    if (in_alr != in_alr_) {
        partial_packets_ = 0;
        partial_lost_ = 0;
        partial_size_ = 0;
        partial_lost_size_ = 0;
        last_observation_.reset();
        ring_.fill(LossObservation{});
        instant_upper_bound_.reset();
        PELAGO_TRACE(kLossControllerTarget, log_session_,
                     fmt::format("LossController: ALR state changed (was: {}, now: {}), observations reset", in_alr_,
                                 in_alr));
    }
    in_alr_ = in_alr;
    alr_start_ = alr_start;
}

// The highest bandwidth a candidate may take. The limits are combined by minimum first and the
// ramp-up is added afterwards, so time since the last reduction can lift the result above each of
// them.
double LossController::candidate_upper_bound() const {
    double bound = kMaxBitrate;
    if (link_capacity_) bound = std::min(bound, *link_capacity_);
    if (state_ != LossControllerState::DelayBased && std::isfinite(window_limit_)) bound = std::min(bound, window_limit_);
    if (instant_upper_bound_) bound = std::min(bound, *instant_upper_bound_);
    if (std::isfinite(delay_based_)) bound = std::min(bound, delay_based_);
    if (std::isfinite(acked_) && last_observation_ && last_reduction_) {
        const double since_reduction = std::max(in_seconds(*last_observation_ - *last_reduction_), 0.0);
        // The allowance grows by one acknowledged rate per second, up to 60: 3 s after a reduction
        // at 1 Mbit/s it adds 3 Mbit/s.
        bound += std::min(since_reduction, kRampUpMaxoutSecs) * kRampUpFactor / kRampUpMaxoutSecs * acked_;
    }
    // Never below the current estimate, so capping a candidate cannot by itself force a cut.
    return std::max(bound, estimate_);
}

double LossController::loss_probability(double inherent_loss, double sending_rate, double bandwidth) const {
    const double rho = std::clamp(inherent_loss, 0.0, 1.0);
    double p = rho;
    if (std::isfinite(sending_rate) && std::isfinite(bandwidth) && sending_rate > bandwidth) {
        p = rho + (1 - rho) * (sending_rate - bandwidth) / sending_rate;
    }
    // Keeping p off 0 and 1 keeps the divisions in newton_step and the logarithms in objective
    // finite.
    return std::clamp(p, 0.000001, 0.999999);
}

// Takes one damped Newton step on the candidate's inherent loss towards the value that best
// explains the window. The sums are the first and second derivatives of lost * log(p) + received *
// log(1 - p). With one observation of weight 1, 10 kB lost of 100 kB, sent below the bandwidth,
// and a start of 0.05, they are about 105.3 and -4100, so the step gives 0.05 + 0.75 * 0.0257 =
// 0.069, on the way to 0.10.
void LossController::newton_step(Candidate& c) const {
    double first = 0;
    double second = 0;
    for (const LossObservation& o : ring_) {
        if (!o.valid) continue;
        const double w = weight(o);
        const double p = loss_probability(c.inherent_loss, o.sending_rate, c.bandwidth);
        const double lost = static_cast<double>(o.lost_size) / 1000;
        const double received = static_cast<double>(o.size - o.lost_size) / 1000;
        first += w * (lost / p - received / (1 - p));
        second -= w * (lost / (p * p) + received / ((1 - p) * (1 - p)));
    }
    // Written as a negation so that NaN is caught along with zero, which is what an empty window
    // gives.
    if (!(second < 0)) {
        PELAGO_DEBUG(kLossControllerTarget, log_session_, fmt::format("Second derivative clamped to safe value due to invalid result: was {}", second));
        second = -0.000001;
    }
    c.inherent_loss = std::clamp(c.inherent_loss - kNewtonStepSize * first / second, kInherentLossLowerBound,
                                 inherent_loss_upper_bound(c.bandwidth));
}

// Favours higher bandwidth while the average loss is below 20 % and penalises it above; at exactly
// 20 % the bias is 0. With no loss the adjustment is 0.2 / 0.202 = 0.99, so 1 Mbit/s scores about
// 0.99 * (0.2 + 0.138) = 0.335.
double high_bandwidth_bias(double bandwidth, double average_loss) {
    const double gap = kPreferenceThreshold - average_loss;
    const double adjust = gap / (kPreferenceSmoothing + std::fabs(gap));
    const double kbps = bandwidth / 1000;
    return adjust * (kBiasLinear * kbps + kBiasLogarithmic * std::log(1 + kbps));
}

// Weighted log-likelihood of the window under the candidate, plus the bandwidth bias scaled by the
// bytes sent. Values compare only between candidates scored on the same window and average loss.
double LossController::objective(const Candidate& c, double average_loss) const {
    const double bias = high_bandwidth_bias(c.bandwidth, average_loss);
    double sum = 0;
    for (const LossObservation& o : ring_) {
        if (!o.valid) continue;
        const double p = loss_probability(c.inherent_loss, o.sending_rate, c.bandwidth);
        const double total = static_cast<double>(o.size) / 1e6;
        const double lost = static_cast<double>(o.lost_size) / 1e6;
        const double received = static_cast<double>(o.size - o.lost_size) / 1e6;
        sum += weight(o) * (total * bias + lost * std::log(p) + received * std::log(1 - p));
    }
    return sum;
}

// An unchanged estimate counts as an increase only while already increasing, so a plateau does not
// end that state.
bool LossController::increases(double next) const {
    return next > estimate_ || (next == estimate_ && state_ == LossControllerState::Increasing);
}

// Runs once per new observation and relies on it: the newest ring entry and last_observation_ must
// be set. It updates the instant bound first because the candidates are capped by it.
void LossController::update_estimate() {
    const double loss = average_loss();
    // Whether the observation just formed lost anything. The window keeps
    // a queue's overflow for 15 observations (almost 4 s), long after the
    // estimate was cut for it; read again on every later observation, it
    // cut the bound and the estimate down to the acknowledged rate each
    // time, and a sender held under its estimate by its own budget then
    // followed them down: after a step from 20 to 5 Mbit/s the estimate
    // fell to 0.4 of the capacity on a path that lost nothing. A cut takes
    // an observation that lost packets itself; one that lost nothing
    // lowers neither the bound nor the estimate.
    const LossObservation& newest = ring_[(num_observations_ - 1) % kObservationWindow];
    const bool lost_now = newest.num_lost > 0;
    // Copied before the bound is recomputed, so that a loss-free observation can restore the
    // higher figure.
    const std::optional<double> bound_before = instant_upper_bound_;
    // Loss of 10 % gives 100,000 / 0.05 = 2 Mbit/s; at 5 % or less there is no such bound, which
    // also avoids dividing by zero or a negative number.
    instant_upper_bound_ =
        loss > kInstantBoundOffset ? kInstantBoundBalance / (loss - kInstantBoundOffset) : kMaxBitrate;
    // The bound never stands below what the receiver acknowledged. After a
    // drop-tail queue overflowed under a sender far above the path, the
    // window's loss is the overshoot's, (sending - capacity) / sending,
    // which says nothing of the capacity itself: read as 100 kbit/s per
    // point of loss it would set the estimate at 120-200 kbit/s whatever
    // the path carries, while the receiver got the capacity's rate through
    // those very observations (and the change of the application-limited
    // state such a drop brings clears the window, so the overflow's tail
    // has it to itself). Under loss of the path's own the sender sends at
    // the bound and the receiver gets less, so the bound still comes down
    // to the loss's own figure.
    if (std::isfinite(acked_)) instant_upper_bound_ = std::max(*instant_upper_bound_, acked_);
    if (!lost_now && bound_before) instant_upper_bound_ = std::max(*instant_upper_bound_, *bound_before);
    if (!std::isfinite(estimate_)) {
        PELAGO_WARN(kLossControllerTarget, log_session_, "estimator must be initialized before use");
        return;
    }

    // Room for the three scaled estimates, the delay-based estimate when it is higher, and the
    // acknowledged rate.
    std::array<Candidate, 5> candidates{};
    std::size_t n = 0;
    for (double f : kCandidateFactors) candidates[n++] = {f * estimate_, 0};
    if (std::isfinite(delay_based_) && delay_based_ > estimate_) candidates[n++] = {delay_based_, 0};
    if (std::isfinite(acked_)) candidates[n++] = {acked_ * 1.0, 0};
    const double bound = candidate_upper_bound();
    for (std::size_t i = 0; i < n; ++i) {
        Candidate& c = candidates[i];
        // The bandwidth is capped before the inherent loss is set, since the loss's upper bound
        // depends on it. Each candidate starts from the inherent loss the last update settled on.
        c.bandwidth = std::min(c.bandwidth, bound);
        c.inherent_loss =
            std::min(std::max(inherent_loss_, kInherentLossLowerBound), inherent_loss_upper_bound(c.bandwidth));
        newton_step(c);
    }
    std::size_t best = 0;
    double best_objective = objective(candidates[0], loss);
    for (std::size_t i = 1; i < n; ++i) {
        const double o = objective(candidates[i], loss);
        // A strict comparison lets the earlier candidate win a tie, so among equal scores the
        // higher scaled estimate stands.
        if (o > best_objective) {
            best_objective = o;
            best = i;
        }
    }
    const Candidate chosen = candidates[best];
    // Restarts the ramp-up allowance in candidate_upper_bound.
    if (chosen.bandwidth < estimate_) last_reduction_ = last_observation_;

    // No increase while the model blames less loss on the path than was seen.
    double next = chosen.bandwidth;
    if (next > estimate_ && chosen.inherent_loss < average_loss()) next = estimate_;
    if (!lost_now) next = std::max(next, estimate_);

    std::optional<LossControllerState> decided;
    if (state_ != LossControllerState::DelayBased) {
        // A window limit holds for 300 ms of send time after it was set.
        if (window_limit_at_ && *last_observation_ < *window_limit_at_ + kWindowLimitRefresh) {
            next = std::min(next, window_limit_);
        }
        if (increases(next) && std::isfinite(acked_)) {
            // While the acknowledged rate is below 1.3 times the recovery limit, growth is held to
            // 1.2 times that rate instead of 1.5: at 1 Mbit/s, 1.2 rather than 1.5 Mbit/s. The
            // outer maximum keeps this cap from turning an increase into a cut.
            const bool recovering = std::isfinite(recovery_limit_) && acked_ < kRecoveringTestFactor * recovery_limit_;
            const double factor = recovering ? kRecoveringIncreaseFactor : kIncreaseFactor;
            next = std::max(estimate_, std::min(next, acked_ * factor));
            // One bit per second more makes increases() true, so the state can leave Decreasing
            // although the cap allows no growth.
            if (state_ == LossControllerState::Decreasing && next == estimate_) next = estimate_ + 1;
        }
        // Inside the recovery window the estimate may not pass the recovery limit. Returning here
        // keeps the state at Decreasing and leaves the window limit as it was.
        if (state_ == LossControllerState::Decreasing && recovery_end_ && *last_observation_ < *recovery_end_ &&
            next < delay_based_) {
            inherent_loss_ = chosen.inherent_loss;
            estimate_ = std::min(next, recovery_limit_);
            return;
        }
        if (increases(next) && next < delay_based_ && next < kMaxBitrate) decided = LossControllerState::Increasing;
    }
    if (!decided) {
        // Once the delay-based estimate is the tighter limit, loss no longer steers: the recovery
        // limit is lifted and the next recovery window is back to 300 ms.
        if (next >= delay_based_ || next >= kMaxBitrate) {
            recovery_end_.reset();
            recovery_limit_ = kInf;
            recovery_window_ = kInitialRecoveryWindow;
            decided = LossControllerState::DelayBased;
        } else {
            // Only entry into Decreasing opens a recovery window; further cuts do not extend it.
            // Each entry doubles the next one, 300, 600, 1200 ms and so on up to 60 s, until
            // DelayBased resets it.
            if (state_ != LossControllerState::Decreasing) {
                recovery_end_ = instant_add_delta(*last_observation_, recovery_window_);
                recovery_limit_ = next;
                recovery_window_ = std::min<Duration>(
                    std::chrono::duration_cast<Duration>(recovery_window_ * kRecoveryGrowthFactor), kMaxRecoveryWindow);
            }
            decided = LossControllerState::Decreasing;
        }
    }

    if (*decided != state_) {
        PELAGO_DEBUG(kLossControllerTarget, log_session_, fmt::format("Changing loss controller state: {} -> {}", text(state_), text(*decided)));
    }
    state_ = *decided;
    inherent_loss_ = chosen.inherent_loss;
    estimate_ = next;
    // Renews the limit once it has run out: an estimate of 1 Mbit/s allows up to 1.3 Mbit/s for
    // the next 300 ms. The floor of 5000 leaves a very low estimate room to grow.
    if (state_ != LossControllerState::DelayBased &&
        (!window_limit_at_ || *window_limit_at_ + kWindowLimitRefresh < *last_observation_)) {
        window_limit_ = std::max(kWindowLimitFactor * next, kMinWindowLimit);
        window_limit_at_ = last_observation_;
    }
}

// Lets a new delay-based figure pull the estimate down without waiting for an observation; it
// never raises it. Until the first observation the figure is compared with the estimate alone.
void LossController::bound_by_delay_based(double delay_based_estimate) {
    if (!std::isfinite(estimate_)) return;
    double bound = estimate_;
    if (num_observations_ > 0) {
        if (std::isfinite(delay_based_)) bound = std::min(bound, delay_based_);
        const bool instant = instant_upper_bound_ && std::isfinite(*instant_upper_bound_);
        bound = std::min(bound, instant ? *instant_upper_bound_ : kMaxBitrate);
    }
    if (delay_based_estimate < bound) estimate_ = delay_based_estimate;
}

}  // namespace pelago::bwe
