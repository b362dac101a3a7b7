#pragma once
// The stall filter on top of the trendline detector.
//
// A Wi-Fi stall shows as a one-way delay that jumps up and collapses back to
// the path's floor; the trend reads it as overuse although no queue grew.
// When the trend signals overuse, the filter looks at the shape of the delay
// window and either lets the overuse through, ignores a rise that has
// already collapsed, or holds the rise back for at most 250 ms to see
// whether it collapses (a stall) or stays up (a queue). Guards keep real
// queues from passing as stalls:
// - a cooldown: within 2000 ms of an ignored stall a stall-shaped rise is
//   overuse, since stalls do not come that close together;
// - a latch: an overuse it declares holds for at least 200 ms, and up to
//   300 ms while the delay has not drained;
// - a climb check: after an ignored stall, a delay that climbs off the
//   path's floor while the trend stays high is overuse.
//
// Times are milliseconds on the remote receive clock, counted from the first
// arrival group the detector saw; delays are accumulated one-way delay
// variations in milliseconds.

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "media/bwe/bandwidth_usage.hpp"
#include "media/bwe/time_delta.hpp"

namespace pelago::bwe {

// The log target of the stall filter's lines; the trendline detector logs
// what concerns the filter (its clocks, the verdicts it changed) there too.
inline constexpr std::string_view kStallFilterTarget = "halvern_pelago::trendline";

// One sample of the detector's window.
struct Timing {
    Instant at;                       // the group's remote receive instant
    double remote_recv_time_ms = 0;   // x of the fit
    double smoothed_delay_ms = 0;     // y of the fit
    double raw_delay_ms = 0;          // the accumulated delay, unsmoothed
};

// "Timing { at: .., remote_recv_time_ms: .., smoothed_delay_ms: .., raw_delay_ms: .. }".
[[nodiscard]] std::string debug_text(const Timing& t);

// The lowest accumulated delay seen while the newest receive time lay in a
// 250 ms bucket.
struct FloorBucket {
    double bucket_start_ms = 0;
    double min_raw_delay_ms = 0;
};

// The rise currently held back.
struct HeldRise {
    double opened_at_ms = 0;
    double floor_ms = 0;
    double rise_ms = 0;
    double steepness = 0;
    double peak_rise_ms = 0;
    double jump_ms = 0;
    std::uint64_t groups = 0;
};

struct LatchedOveruse {
    double at_ms = 0;
    double floor_ms = 0;
    double peak_rise_ms = 0;
};

// The shape of the delay window (see `analyse_delay_window`).
struct DelayWindow {
    double floor_ms = 0;          // lowest delay of the window and the newest
    double rise_ms = 0;           // newest delay above that floor
    double span_ms = 0;           // time since the rise started
    double steepness = 0;         // 2 x rise / time, now or up to the rise's peak
    double jump_share = 0;        // largest single step of the rise / the rise
    double largest_jump_ms = 0;
    double rise_peak_ms = 0;      // peak of the rise since it started, above the floor
    double peak_rise_ms = 0;      // peak of the whole window, above the floor
    double peak_jump_share = 0;   // largest step of the window / peak_rise_ms
    double peak_steepness = 0;    // steepness of the climb to the window's peak
    double fall_steepness = 0;    // how fast the delay fell from the window's peak
    double peak_at_ms = 0;        // when the window's peak was seen
    double floor_lift_ms = 0;     // how far the window's floor lies above the path's floor
};

// How far a rise with peak p must fall back to count as collapsed:
// max(0.25 p, min(0.5 p, 20)).
[[nodiscard]] double drain_limit(double peak_rise_ms);

// The window's shape from its samples (oldest first), the floor buckets, the
// newest raw delay and the newest receive time.
[[nodiscard]] DelayWindow analyse_delay_window(const std::deque<Timing>& history,
                                               const std::deque<FloorBucket>& floors, double raw_delay_ms,
                                               double now_ms);

// What the trendline knows when it asks the filter.
struct DelayContext {
    const std::deque<Timing>& history;
    double raw_delay_ms;
    double now_ms;
    double trend;
    double modified_trend;
    double threshold;
    BandwidthUsage hypothesis;
};

// The filter's answer when a rise is judged a queue: the verdict becomes
// overuse for `cause`, and the latch is set when there is one.
struct OveruseCall {
    const char* cause;
    std::optional<LatchedOveruse> latch;
};

class StallFilter {
public:
    // The session its log lines name (field `session`); empty: none.
    void set_log_session(const std::string& session) { log_session_ = session; }

    static constexpr double kHoldMaxMs = 250;
    static constexpr double kCooldownMs = 2000;
    static constexpr double kStallMinMs = 10;
    static constexpr double kStallMaxMs = 200;

    // The remote receive clock stepped back by `step_ms`: every clock of the
    // filter moves with it.
    void shift_clocks(double step_ms);

    // Keeps the 250 ms minima of the last 5.25 s.
    void record_floor(double now_ms, double raw_delay_ms);

    [[nodiscard]] DelayWindow analyse(const DelayContext& ctx) const {
        return analyse_delay_window(ctx.history, floors_, ctx.raw_delay_ms, ctx.now_ms);
    }

    // The trend signals overuse. Gives the overuse to declare, or nothing
    // (ignored as a stall, held back, or already decided elsewhere).
    [[nodiscard]] std::optional<OveruseCall> judge_overuse_signal(const DelayContext& ctx, TimeDelta time_over_using);

    // The trend stays above the threshold without the overuse condition.
    // True when, since an ignored stall, the delay climbed off the path's
    // floor: then the caller judges it as an overuse signal.
    [[nodiscard]] bool climbed_off_floor(const DelayContext& ctx);

    // Runs for every group while a rise is held back.
    [[nodiscard]] std::optional<OveruseCall> resolve_hold(const DelayContext& ctx);

    // The verdict is to leave overuse for `to`. False while the latch keeps
    // it; true (with the latch cleared) when it may go.
    [[nodiscard]] bool release_latch(BandwidthUsage to, const DelayContext& ctx);

    void set_latch(const LatchedOveruse& latch) { latch_ = latch; }
    void clear_ignored_flag() { ignored_flag_ = false; }

    [[nodiscard]] bool holding() const { return hold_.has_value(); }
    [[nodiscard]] bool latched() const { return latch_.has_value(); }
    [[nodiscard]] const std::optional<HeldRise>& hold() const { return hold_; }
    [[nodiscard]] const std::optional<LatchedOveruse>& latch() const { return latch_; }
    [[nodiscard]] const std::deque<FloorBucket>& floors() const { return floors_; }
    [[nodiscard]] std::uint64_t ignored_total() const { return ignored_total_; }
    [[nodiscard]] double last_ignore_ms() const { return last_ignore_ms_; }
    [[nodiscard]] bool ignored_flag() const { return ignored_flag_; }

private:
    std::string log_session_;
    [[nodiscard]] OveruseCall cooldown_overuse(const DelayContext& ctx, const DelayWindow& w, bool collapsed) const;
    [[nodiscard]] OveruseCall hold_overuse(const DelayContext& ctx, const char* reason, double rise_now,
                                           double above_floor, double limit, double held_ms);

    std::optional<HeldRise> hold_;
    std::optional<LatchedOveruse> latch_;
    std::deque<FloorBucket> floors_;
    std::uint64_t ignored_total_ = 0;
    double last_ignore_ms_ = -std::numeric_limits<double>::infinity();
    double last_ignore_peak_ms_ = 0;
    bool ignored_flag_ = false;
};

}  // namespace pelago::bwe
