/*
 * Turns the receive and send deltas of arrival groups into a normal, underuse or overuse verdict.
 * trendline_update is the way in: it accumulates and smooths the delay, keeps a window ordered by
 * receive time and, once that is full, scales the fitted slope and compares it with threshold_.
 * Normal and underuse go straight to set_delay_state, while an overuse signal first passes through
 * stall_, whose answer declare applies. A group is judged against the trend and threshold left by
 * earlier ones, so prev_trend_ and threshold_ change last.
 */
#include "media/bwe/trendline.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "media/common/log.hpp"
#include "media/common/fault.hpp"

namespace pelago::bwe {

namespace {

constexpr const char* kClassic = "pelago::bwe_::delay::trendline";

constexpr double kSmoothing = 0.9;
constexpr std::uint64_t kMaxDeltas = 1000;
constexpr double kMaxTrendScale = 60;
constexpr double kThresholdGain = 4.0;
constexpr double kMaxAdaptationDeviation = 15;
constexpr double kUpGain = 0.0087;
constexpr double kDownGain = 0.039;

// Least-squares slope of smoothed delay over receive time; nothing when every
// sample has the same receive time.
std::optional<double> fit_slope(const std::deque<Timing>& history) {
    double sum_x = 0;
    double sum_y = 0;
    for (const Timing& s : history) {
        sum_x += s.remote_recv_time_ms;
        sum_y += s.smoothed_delay_ms;
    }
    const double n = static_cast<double>(history.size());
    const double mean_x = sum_x / n;
    const double mean_y = sum_y / n;
    // The slope is the sum of dx * dy over the sum of dx * dx. Times 0, 10, 20 with delays 0, 1, 2
    // give 20 / 200, or 0.1 ms of delay gained per ms.
    double numerator = 0;
    double denominator = 0;
    for (const Timing& s : history) {
        const double dx = s.remote_recv_time_ms - mean_x;
        numerator += dx * (s.smoothed_delay_ms - mean_y);
        denominator += dx * dx;
    }
    if (denominator == 0) return std::nullopt;
    return numerator / denominator;
}

}  // namespace

TrendlineEstimator::TrendlineEstimator(std::size_t window_size) : window_size_(window_size) {
    if (window_size <= 2) detail::fault("trendline window must hold more than 2 samples");
}

void TrendlineEstimator::trendline_update(TimeDelta recv_delta, TimeDelta send_delta, Instant group_arrival) {
    num_of_deltas_ = std::min(num_of_deltas_ + 1, kMaxDeltas);
    // Groups sent 20 ms apart and received 25 ms apart add 5 ms, of which the smoothing lets 0.5
    // ms through at once.
    accumulated_delay_ms_ += 1000 * (signed_duration_secs(recv_delta) - signed_duration_secs(send_delta));
    smoothed_delay_ms_ = kSmoothing * smoothed_delay_ms_ + (1 - kSmoothing) * accumulated_delay_ms_;

    if (!first_arrival_) first_arrival_ = group_arrival;
    const double arrival_ms = ms_between(group_arrival, *first_arrival_);
    ++flip_window_groups_;
    ++step_summary_groups_;
    ++groups_in_state_;

    // An arrival up to a second behind leaves now_ms_ where it is, held by the fmax below; one
    // further behind is taken as a clock step. now_ms_ starts at minus infinity, so the first
    // group is not a step.
    if (arrival_ms < now_ms_ - 1000) step_clock_back(arrival_ms);
    now_ms_ = std::fmax(now_ms_, arrival_ms);
    stall_.record_floor(now_ms_, accumulated_delay_ms_);

    // Keep the window sorted by receive time.
    const bool was_empty = history_.empty();
    auto at = history_.end();
    while (at != history_.begin() && std::prev(at)->remote_recv_time_ms > arrival_ms) --at;
    history_.insert(at, Timing{group_arrival, arrival_ms, smoothed_delay_ms_, accumulated_delay_ms_});
    if (was_empty) return;
    while (history_.size() > window_size_) history_.pop_front();
    if (history_.size() < window_size_) return;

    // When no slope can be fitted the previous trend stands in, which also keeps the rising-trend
    // test below from passing.
    const double trend = fit_slope(history_).value_or(prev_trend_);
    PELAGO_TRACE(kClassic, log_session_, fmt::format("Computed trend {}", trend));

    if (num_of_deltas_ < 2) {
        set_delay_state(BandwidthUsage::Normal, trend, 0, "too few variations");
        return;
    }
    // From 60 deltas on the slope is multiplied by 240: 0.05 gives 12, inside the initial
    // threshold of 12.5, and 0.06 gives 14.4, above it. Fewer deltas give a smaller factor, so
    // early slopes weigh less.
    const double modified_trend =
        std::min(static_cast<double>(num_of_deltas_), kMaxTrendScale) * trend * kThresholdGain;

    if (modified_trend <= threshold_) {
        // A group back under the threshold restarts the timer, so overuse time must build up over
        // consecutive groups.
        time_over_using_.reset();
        stall_.clear_ignored_flag();
        if (modified_trend >= -threshold_) {
            set_delay_state(BandwidthUsage::Normal, trend, modified_trend, "trend within the threshold");
        } else {
            set_delay_state(BandwidthUsage::Underuse, trend, modified_trend, "trend below the threshold");
        }
    } else {
        if (!time_over_using_) {
            // The first interval counts by half. With groups sent 5 ms apart the timer reads 2.5,
            // 7.5, then 12.5 ms, passing the 10 ms limit at the third group.
            time_over_using_ = send_delta.half();
            overuse_counter_ = 1;
        } else {
            *time_over_using_ += send_delta;
            ++overuse_counter_;
        }
        PELAGO_TRACE(kClassic, log_session_, "Trendline Estimator: Maybe overusing",
                   {"timeoverusing", 1000 * signed_duration_secs(*time_over_using_)}, {"trend", trend},
                   {"previous_trend", prev_trend_});
        // Copied before the reset below empties the optional, because the judgement still needs
        // the time.
        const TimeDelta over = *time_over_using_;
        const bool long_enough = over.kind() == TimeDelta::Kind::PositiveInfinity ||
                                 over.is_positive_span_above(std::chrono::nanoseconds(10'000'000));
        if (long_enough && overuse_counter_ > 1 && trend > prev_trend_) {
            time_over_using_.reset();
            judge_overuse_signal(trend, modified_trend, over);
        } else if (stall_.climbed_off_floor(context(trend, modified_trend))) {
            judge_overuse_signal(trend, modified_trend, over);
        }
    }

    // A held signal is looked at again even when this group's trend fell back within the
    // threshold.
    if (stall_.holding()) declare(stall_.resolve_hold(context(trend, modified_trend)), trend, modified_trend);
    prev_trend_ = trend;
    adapt_threshold(modified_trend, group_arrival);
}

void TrendlineEstimator::step_clock_back(double arrival_ms) {
    const double step = now_ms_ - arrival_ms;
    ++clock_steps_;
    // The clocks move by the same step, so elapsed times survive: with now 5000, state since 4000
    // and an arrival at 3200, the step is 1800 and the state has still lasted 1000 ms.
    now_ms_ -= step;
    state_since_ms_ -= step;
    flip_window_start_ms_ -= step;
    step_summary_ms_ -= step;
    stall_.shift_clocks(step);
    PELAGO_TRACE(kStallFilterTarget, log_session_, "remote receive clock stepped back", {"step_ms", step}, {"holding", stall_.holding()},
               {"latched", stall_.latched()});
    const double over_ms = now_ms_ - step_summary_ms_;
    // The first step is logged at once; later ones are counted until 100 groups and 1000 ms have
    // passed since the last summary.
    if (!step_summary_logged_ || (step_summary_groups_ >= 100 && over_ms >= 1000)) {
        PELAGO_DEBUG(kStallFilterTarget, log_session_, "remote receive clock stepped back: the hold, latch, cooldown and floor clocks move with it",
                   {"steps", clock_steps_}, {"last_step_ms", step}, {"over_ms", over_ms},
                   {"groups", step_summary_groups_}, {"holding", stall_.holding()}, {"latched", stall_.latched()});
        clock_steps_ = 0;
        step_summary_ms_ = now_ms_;
        step_summary_groups_ = 0;
        step_summary_logged_ = true;
    }
}

void TrendlineEstimator::judge_overuse_signal(double trend, double modified_trend, TimeDelta time_over_using) {
    declare(stall_.judge_overuse_signal(context(trend, modified_trend), time_over_using), trend, modified_trend);
}

void TrendlineEstimator::declare(const std::optional<OveruseCall>& call, double trend, double modified_trend) {
    if (!call) return;
    // This returns early when overuse already stands, yet the latch below is still set from the
    // new call.
    set_delay_state(BandwidthUsage::Overuse, trend, modified_trend, call->cause);
    if (call->latch) stall_.set_latch(*call->latch);
}

void TrendlineEstimator::set_delay_state(BandwidthUsage to, double trend, double modified_trend, const char* cause) {
    using halvern::log::Level;
    if (to == hypothesis_) return;
    // Leaving overuse needs the filter's consent; on refusal the hypothesis and its time and group
    // count stay as they are.
    if (hypothesis_ == BandwidthUsage::Overuse && !stall_.release_latch(to, context(trend, modified_trend))) return;

    PELAGO_TRACE(kClassic, log_session_, fmt::format("TrendLineEstimator: Setting hypothesis to {}", text(to)));
    const double ms_in_state = now_ms_ - state_since_ms_;
    // After the early return above, this means a move between normal and underuse. Such moves log
    // at trace, with a spaced-out debug summary; moves into or out of overuse log at debug each
    // time.
    const bool flip = to != BandwidthUsage::Overuse && hypothesis_ != BandwidthUsage::Overuse;
    // The window is analysed for the logs only.
    const bool logged = halvern::log::enabled(flip ? Level::Trace : Level::Debug, kStallFilterTarget);
    const DelayWindow w = logged ? stall_.analyse(context(trend, modified_trend)) : DelayWindow{};
    if (flip) {
        PELAGO_TRACE(kStallFilterTarget, log_session_, "delay detector state change", {"from", text(hypothesis_)}, {"to", text(to)},
                   {"cause", cause}, {"trend", trend}, {"modified_trend", modified_trend}, {"threshold", threshold_},
                   {"rise_ms", w.rise_ms}, {"groups_in_state", groups_in_state_}, {"ms_in_state", ms_in_state});
        ++flips_;
        const double over_ms = now_ms_ - flip_window_start_ms_;
        if (over_ms >= 1000 && flip_window_groups_ >= 100) {
            if (halvern::log::enabled(Level::Debug, kStallFilterTarget)) {
                const DelayWindow now_w = logged ? w : stall_.analyse(context(trend, modified_trend));
                PELAGO_DEBUG(kStallFilterTarget, log_session_, "delay detector normal/underuse flips", {"flips", flips_}, {"over_ms", over_ms},
                           {"groups", flip_window_groups_}, {"last_to", text(to)}, {"cause", cause},
                           {"trend", trend}, {"modified_trend", modified_trend}, {"threshold", threshold_},
                           {"rise_ms", now_w.rise_ms});
            }
            flips_ = 0;
            flip_window_start_ms_ = now_ms_;
            flip_window_groups_ = 0;
        }
    } else {
        PELAGO_DEBUG(kStallFilterTarget, log_session_, "delay detector state change", {"from", text(hypothesis_)}, {"to", text(to)},
                   {"cause", cause}, {"trend", trend}, {"modified_trend", modified_trend}, {"threshold", threshold_},
                   {"rise_ms", w.rise_ms}, {"steepness", w.steepness}, {"groups_in_state", groups_in_state_},
                   {"ms_in_state", ms_in_state}, {"quiet_flips_unsummed", flips_});
    }
    groups_in_state_ = 0;
    state_since_ms_ = now_ms_;
    hypothesis_ = to;
}

void TrendlineEstimator::adapt_threshold(double modified_trend, Instant group_arrival) {
    if (!last_threshold_update_) last_threshold_update_ = group_arrival;
    const double magnitude = std::fabs(modified_trend);
    // A magnitude more than 15 above the threshold does not move it, but the time is still
    // stamped, so the skipped gap stays out of the next dt.
    if (magnitude > threshold_ + kMaxAdaptationDeviation) {
        last_threshold_update_ = group_arrival;
        return;
    }
    const double dt = std::fmin(ms_between(group_arrival, *last_threshold_update_), 100.0);
    // The threshold follows the magnitude, faster down than up. From 12.5 with a dt of 10 ms, a
    // magnitude of 2.5 gives 8.6 and one of 22.5 gives 13.37.
    const double k = magnitude < threshold_ ? kDownGain : kUpGain;
    threshold_ = std::clamp(threshold_ + k * (magnitude - threshold_) * dt, 6.0, 600.0);
    last_threshold_update_ = group_arrival;
    PELAGO_TRACE(kClassic, log_session_, fmt::format("Adaptive delay variation threshold changed to: {}", threshold_));
}

}  // namespace pelago::bwe
