#pragma once
// The delay-based overuse detector of the send-side estimator.
//
// Fed once per completed arrival group with the group's receive-time and
// send-time deltas against the previous group, it accumulates and smooths
// the one-way delay variation, fits a least-squares slope over the last
// `window_size` groups, and compares the amplified slope with an adaptive
// threshold: above it for long enough is overuse, below its negative is
// underuse. A stall filter (stall_filter.hpp) stands between an overuse
// signal and the verdict, so that Wi-Fi stalls do not read as queues.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>

#include "media/bwe/bandwidth_usage.hpp"
#include "media/bwe/stall_filter.hpp"
#include "media/bwe/time_delta.hpp"

namespace pelago::bwe {

class TrendlineEstimator {
public:
    // The session its log lines (and its stall filter's) name (field
    // `session`); empty: none.
    void set_log_session(const std::string& session) {
        log_session_ = session;
        stall_.set_log_session(session);
    }

    static constexpr std::size_t kDefaultWindowSize = 20;
    static constexpr double kInitialThreshold = 12.5;

    // `window_size` must exceed 2.
    explicit TrendlineEstimator(std::size_t window_size = kDefaultWindowSize);

    // One completed arrival group: its deltas against the previous group and
    // its last remote receive instant.
    void trendline_update(TimeDelta recv_delta, TimeDelta send_delta, Instant group_arrival);

    [[nodiscard]] BandwidthUsage hypothesis() const { return hypothesis_; }

    [[nodiscard]] double threshold() const { return threshold_; }
    [[nodiscard]] double prev_trend() const { return prev_trend_; }
    [[nodiscard]] double accumulated_delay_ms() const { return accumulated_delay_ms_; }
    [[nodiscard]] double smoothed_delay_ms() const { return smoothed_delay_ms_; }
    [[nodiscard]] double now_ms() const { return now_ms_; }
    [[nodiscard]] std::uint64_t num_of_deltas() const { return num_of_deltas_; }
    [[nodiscard]] const std::deque<Timing>& history() const { return history_; }
    [[nodiscard]] const StallFilter& stall_filter() const { return stall_; }
    [[nodiscard]] std::uint64_t flips() const { return flips_; }

private:
    std::string log_session_;
    [[nodiscard]] DelayContext context(double trend, double modified_trend) const {
        return DelayContext{history_, accumulated_delay_ms_, now_ms_, trend, modified_trend, threshold_, hypothesis_};
    }
    void step_clock_back(double arrival_ms);
    void judge_overuse_signal(double trend, double modified_trend, TimeDelta time_over_using);
    void declare(const std::optional<OveruseCall>& call, double trend, double modified_trend);
    void set_delay_state(BandwidthUsage to, double trend, double modified_trend, const char* cause);
    void adapt_threshold(double modified_trend, Instant group_arrival);

    StallFilter stall_;
    std::optional<TimeDelta> time_over_using_;
    std::uint64_t overuse_counter_ = 0;
    std::deque<Timing> history_;
    std::optional<Instant> last_threshold_update_;
    std::optional<Instant> first_arrival_;
    std::size_t window_size_;
    std::uint64_t num_of_deltas_ = 0;
    double accumulated_delay_ms_ = 0;
    double smoothed_delay_ms_ = 0;
    double threshold_ = kInitialThreshold;
    double prev_trend_ = 0;
    double now_ms_ = -std::numeric_limits<double>::infinity();
    std::uint64_t flips_ = 0;
    double flip_window_start_ms_ = 0;
    std::uint64_t flip_window_groups_ = 0;
    std::uint64_t clock_steps_ = 0;
    double step_summary_ms_ = 0;
    std::uint64_t step_summary_groups_ = 0;
    std::uint64_t groups_in_state_ = 0;
    double state_since_ms_ = 0;
    bool step_summary_logged_ = false;
    BandwidthUsage hypothesis_ = BandwidthUsage::Normal;
};

}  // namespace pelago::bwe
