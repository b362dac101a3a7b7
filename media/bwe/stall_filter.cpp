/*
 * Decides whether a rise in packet delay is a growing queue, and so overuse, or a short stall that
 * will pass. judge_overuse_signal measures the recent delays with analyse_delay_window and then
 * calls overuse, ignores the signal, or opens a hold. While a hold is open, resolve_hold takes
 * each further group and ends it as overuse or as an ignored stall. After an ignored stall,
 * climbed_off_floor watches for the delay rising again, and release_latch delays leaving a latched
 * overuse. They share the hold, the latch, the record of the last ignored stall and the floor
 * buckets, whose times must all use the clock of now_ms.
 */
#include "media/bwe/stall_filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "media/common/log.hpp"

namespace pelago::bwe {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The latest sample before `before_ms` whose delay is at most `limit`; of
// samples with equal times the later one in the window.
const Timing* latest_at_or_below(const std::deque<Timing>& history, double before_ms, double limit) {
    const Timing* found = nullptr;
    for (const Timing& s : history) {
        if (s.remote_recv_time_ms < before_ms && s.raw_delay_ms <= limit &&
            (found == nullptr || s.remote_recv_time_ms >= found->remote_recv_time_ms)) {
            found = &s;
        }
    }
    return found;
}

}  // namespace

std::string debug_text(const Timing& t) {
    return fmt::format("Timing {{ at: {}ns, remote_recv_time_ms: {}, smoothed_delay_ms: {}, raw_delay_ms: {} }}",
                       t.at.time_since_epoch().count(), t.remote_recv_time_ms, t.smoothed_delay_ms, t.raw_delay_ms);
}

// How far above the floor a rise of this peak may remain and still count as drained: half the peak
// up to 40 ms, a flat 20 ms up to 80, a quarter beyond. Peaks of 30, 60 and 200 ms give 15, 20 and
// 50.
double drain_limit(double peak_rise_ms) {
    return std::fmax(0.25 * peak_rise_ms, std::fmin(0.5 * peak_rise_ms, 20.0));
}

DelayWindow analyse_delay_window(const std::deque<Timing>& history, const std::deque<FloorBucket>& floors,
                                 double raw_delay_ms, double now_ms) {
    const double r = raw_delay_ms;
    DelayWindow w;

    // Starting from the current delay keeps the rise from going negative and makes an empty
    // history a rise of 0.
    double floor = r;
    for (const Timing& s : history) floor = std::fmin(floor, s.raw_delay_ms);
    w.floor_ms = floor;
    w.rise_ms = r - floor;

    // Where the rise started: the latest sample still near the floor.
    const double start_limit = floor + std::fmax(w.rise_ms / 2, 2.0);
    // With a floor of 10 and a current delay of 70 the limit is 40, so the rise starts at the
    // latest sample at or below 40 ms. The 2 ms minimum keeps jitter near the floor from counting
    // as part of a very small rise.
    const Timing* start = nullptr;
    for (const Timing& s : history) {
        const double t = s.remote_recv_time_ms;
        // The negated comparison also drops a sample whose delay is NaN.
        if (std::isnan(t) || t == kInf || !(s.raw_delay_ms <= start_limit)) continue;
        if (start == nullptr || t > start->remote_recv_time_ms) start = &s;
    }
    // Without a start sample, minus infinity makes the loops below take in the whole window.
    const double start_ms = start != nullptr ? start->remote_recv_time_ms : -kInf;

    double largest_jump = 0;
    double largest_any_jump = 0;
    for (std::size_t i = 1; i < history.size(); ++i) {
        const double step = history[i].raw_delay_ms - history[i - 1].raw_delay_ms;
        largest_any_jump = std::fmax(largest_any_jump, step);
        // Judged by the later sample of the pair, so the step that leaves the start sample belongs
        // to the rise.
        if (history[i].remote_recv_time_ms > start_ms) largest_jump = std::fmax(largest_jump, step);
    }
    w.largest_jump_ms = largest_jump;

    // The peak of the rise since it started.
    double rise_peak = r;
    double rise_peak_at = now_ms;
    for (const Timing& s : history) {
        if (s.remote_recv_time_ms > start_ms && s.raw_delay_ms > rise_peak) {
            rise_peak = s.raw_delay_ms;
            rise_peak_at = s.remote_recv_time_ms;
        }
    }
    w.rise_peak_ms = rise_peak - floor;

    // A rise that has already fallen fast is measured up to its peak.
    double steepness_to_peak = 0;
    // A peak of 110 at 1000 ms and a delay of 50 at 1020 ms fall by 60 / 20 = 3 ms per ms, enough
    // to measure up to the peak. The lower bound of 1 ms, here and below, prevents division by
    // zero.
    const double fall_from_rise_peak = (rise_peak - r) / std::fmax(now_ms - rise_peak_at, 1.0);
    if (fall_from_rise_peak >= 2.5) {
        const double limit = floor + std::fmax((rise_peak - floor) / 2, 2.0);
        if (const Timing* base = latest_at_or_below(history, rise_peak_at, limit)) {
            // The base sample may sit half way up the rise, so the climb seen from it can be as
            // little as half of the whole; the factor 2 makes up for that. A climb from 50 to 110
            // within 20 ms counts as 6.
            steepness_to_peak = 2 * std::fmax(rise_peak - base->raw_delay_ms, 0.0) /
                                std::fmax(rise_peak_at - base->remote_recv_time_ms, 1.0);
        }
    }
    const double steepness_now =
        start != nullptr ? 2 * std::fmax(r - start->raw_delay_ms, 0.0) / std::fmax(now_ms - start_ms, 1.0) : 0.0;
    w.steepness = std::fmax(steepness_now, steepness_to_peak);
    w.span_ms = start != nullptr ? std::fmax(now_ms - start_ms, 1.0) : kInf;
    // Measured against the rise as it stands now, so it can exceed 1: a jump of 60 in a rise that
    // has fallen back to 20 gives 3.
    w.jump_share = w.rise_ms > 0 ? largest_jump / w.rise_ms : 0.0;

    // The peak of the whole window (the first of equal ones).
    double peak = r;
    // Unlike the rise's peak above, this one may lie before the start sample, which is how a spike
    // that is already over is found.
    double peak_at = now_ms;
    for (const Timing& s : history) {
        if (s.raw_delay_ms > peak) {
            peak = s.raw_delay_ms;
            peak_at = s.remote_recv_time_ms;
        }
    }
    w.peak_at_ms = peak_at;
    w.peak_rise_ms = peak - floor;
    w.peak_jump_share = w.peak_rise_ms > 0 ? largest_any_jump / w.peak_rise_ms : 0.0;
    const double peak_limit = floor + std::fmax(w.peak_rise_ms / 2, 2.0);
    if (const Timing* base = latest_at_or_below(history, peak_at, peak_limit)) {
        w.peak_steepness =
            2 * std::fmax(peak - base->raw_delay_ms, 0.0) / std::fmax(peak_at - base->remote_recv_time_ms, 1.0);
    }
    w.fall_steepness = (peak - r) / std::fmax(now_ms - peak_at, 1.0);

    double path_floor = r;
    for (const FloorBucket& b : floors) path_floor = std::fmin(path_floor, b.min_raw_delay_ms);
    // Shows a queue that has lifted the whole window: a window floor of 35 over a bucket minimum
    // of 10 gives a lift of 25. Added to the rise, it gives the current delay's height above the
    // lower of the two floors.
    w.floor_lift_ms = std::fmax(floor - path_floor, 0.0);
    return w;
}

// Moves every stored time by the same step, so their distances to a now_ms on the shifted clock
// stay right. A new time member must be shifted here too.
void StallFilter::shift_clocks(double step_ms) {
    last_ignore_ms_ -= step_ms;
    for (FloorBucket& b : floors_) b.bucket_start_ms -= step_ms;
    if (hold_) hold_->opened_at_ms -= step_ms;
    if (latch_) latch_->at_ms -= step_ms;
}

void StallFilter::record_floor(double now_ms, double raw_delay_ms) {
    // Buckets start at multiples of 250 ms: 1130 falls into the one at 1000. A time earlier than
    // the last bucket is merged into that bucket, which keeps the deque in order. A bucket is
    // dropped once all of it is more than 5 s old, but the newest always stays.
    const double bucket = std::floor(now_ms / 250) * 250;
    if (floors_.empty() || floors_.back().bucket_start_ms < bucket) {
        floors_.push_back({bucket, raw_delay_ms});
    } else {
        floors_.back().min_raw_delay_ms = std::fmin(floors_.back().min_raw_delay_ms, raw_delay_ms);
    }
    while (floors_.size() > 1 && floors_.front().bucket_start_ms < now_ms - 5000 - 250) floors_.pop_front();
}

// An empty result means no overuse for now, whether the signal was ignored or is being held. The
// order counts: a repeat of an ignored stall is sorted out first, then a spike that has already
// collapsed, and only then is the current rise judged.
std::optional<OveruseCall> StallFilter::judge_overuse_signal(const DelayContext& ctx, TimeDelta time_over_using) {
    if (ctx.hypothesis == BandwidthUsage::Overuse) return std::nullopt;
    if (hold_) {
        PELAGO_TRACE(kStallFilterTarget, log_session_, "overuse condition again while a rise is held back; it decides",
                   {"opened_ms", hold_->opened_at_ms});
        return std::nullopt;
    }
    const DelayWindow w = analyse(ctx);
    if (halvern::log::enabled(halvern::log::Level::Trace, kStallFilterTarget)) {
        std::string window = "[";
        for (const Timing& s : ctx.history) {
            if (window.size() > 1) window += ", ";
            window += fmt::format("({}, {})", std::llround(s.remote_recv_time_ms), std::llround(s.raw_delay_ms));
        }
        window += "]";
        PELAGO_TRACE(kStallFilterTarget, log_session_, "overuse signal: the window (arrival ms, raw delay ms) it is judged on",
                   {"window", std::move(window)}, {"now_ms", std::llround(ctx.now_ms)},
                   {"raw_ms", std::llround(ctx.raw_delay_ms)});
    }

    // The same stall seen again by a trend that has not settled yet.
    const double limit = drain_limit(last_ignore_peak_ms_);
    const double above_floor = w.rise_ms + w.floor_lift_ms;
    // After an ignored peak of 60 the limit is 20. While the flag is set, a delay up to 30 above
    // the floor is still the same stall; without it, the limit is 20 and the window must hold no
    // peak later than the last ignore. climbed_off_floor uses the same margin of 10, so the two
    // agree on where a stall ends.
    const bool repeat = ignored_flag_ ? above_floor <= limit + 10
                                      : last_ignore_ms_ >= w.peak_at_ms && above_floor <= limit;
    if (repeat) {
        PELAGO_TRACE(kStallFilterTarget, log_session_, "overuse condition again on a stall already ignored", {"peak_at_ms", w.peak_at_ms},
                   {"last_ignore_ms", last_ignore_ms_}, {"rise_ms", w.rise_ms}, {"above_floor_ms", above_floor});
        ignored_flag_ = true;
        return std::nullopt;
    }
    ignored_flag_ = false;

    // A spike the trend saw only after it was over.
    bool collapsed = false;
    if (w.peak_rise_ms >= 40 && w.peak_rise_ms < kStallMaxMs && (w.peak_jump_share >= 0.5 || w.peak_steepness >= 0.5)) {
        // Uses the height above the path's floor, so a lifted window does not pass as collapsed.
        // After a peak of 100 the limit is 25: a rise of 15 passes with a lift of 5 but not with
        // 15.
        collapsed = above_floor <= drain_limit(w.peak_rise_ms);
    }
    if (collapsed) {
        // Has to be read before last_ignore_ms_ is overwritten below, or the cooldown would always
        // seem to have just begun.
        const double since_previous = ctx.now_ms - last_ignore_ms_;
        if (since_previous < kCooldownMs) return cooldown_overuse(ctx, w, true);
        last_ignore_ms_ = ctx.now_ms;
        last_ignore_peak_ms_ = w.peak_rise_ms;
        ignored_flag_ = true;
        ++ignored_total_;
        PELAGO_DEBUG(kStallFilterTarget, log_session_, "delay spike ignored as a Wi-Fi stall: the trend saw it only after it collapsed",
                   {"peak_rise_ms", w.peak_rise_ms}, {"rise_ms", w.rise_ms}, {"above_floor_ms", above_floor},
                   {"peak_jump_share", w.peak_jump_share}, {"peak_steepness", w.peak_steepness},
                   {"fall_steepness", w.fall_steepness}, {"since_previous_ms", since_previous}, {"trend", ctx.trend},
                   {"modified_trend", ctx.modified_trend}, {"threshold", ctx.threshold},
                   {"time_overusing_ms", 1000 * signed_duration_secs(time_over_using)},
                   {"ignored_total", ignored_total_});
        return std::nullopt;
    }

    // These three calls carry no latch data, unlike those from cooldown_overuse and hold_overuse.
    if (w.rise_ms < kStallMinMs) return OveruseCall{"rise below the stall minimum", std::nullopt};
    if (w.rise_ms >= kStallMaxMs) return OveruseCall{"rise above the stall maximum", std::nullopt};
    if (w.steepness < 0.5 && w.jump_share < 0.5) return OveruseCall{"rise too gradual for a stall", std::nullopt};
    if (ctx.now_ms - last_ignore_ms_ < kCooldownMs) return cooldown_overuse(ctx, w, false);

    PELAGO_DEBUG(kStallFilterTarget, log_session_, "delay rise held back as a possible Wi-Fi stall", {"rise_ms", w.rise_ms},
               {"span_ms", w.span_ms}, {"steepness", w.steepness}, {"jump_share", w.jump_share},
               {"rise_peak_ms", w.rise_peak_ms}, {"floor_lift_ms", w.floor_lift_ms}, {"trend", ctx.trend},
               {"modified_trend", ctx.modified_trend}, {"threshold", ctx.threshold},
               {"time_overusing_ms", 1000 * signed_duration_secs(time_over_using)}, {"hold_max_ms", kHoldMaxMs});
    // The floor is fixed at this moment, so later delays are compared with it even after the
    // samples behind it have left the window.
    hold_ = HeldRise{.opened_at_ms = ctx.now_ms,
                     .floor_ms = w.floor_ms,
                     .rise_ms = w.rise_ms,
                     .steepness = w.steepness,
                     .peak_rise_ms = std::fmax(w.rise_peak_ms, w.rise_ms),
                     .jump_ms = w.largest_jump_ms,
                     .groups = 0};
    return std::nullopt;
}

// Changes no state, so the cooldown keeps running from the stall that was ignored and is not
// extended by this rise. For a collapsed spike the latch gets the whole window's peak, since the
// current rise no longer shows it.
OveruseCall StallFilter::cooldown_overuse(const DelayContext& ctx, const DelayWindow& w, bool collapsed) const {
    PELAGO_DEBUG(kStallFilterTarget, log_session_, "stall-shaped delay rise within the cooldown of an ignored stall: overuse (stalls do not come this "
               "close together)",
               {"since_ignore_ms", ctx.now_ms - last_ignore_ms_}, {"cooldown_ms", kCooldownMs},
               {"collapsed", collapsed}, {"rise_ms", w.rise_ms}, {"above_floor_ms", w.rise_ms + w.floor_lift_ms},
               {"rise_peak_ms", w.rise_peak_ms}, {"peak_rise_ms", w.peak_rise_ms}, {"steepness", w.steepness},
               {"jump_share", w.jump_share}, {"trend", ctx.trend}, {"modified_trend", ctx.modified_trend},
               {"threshold", ctx.threshold}, {"ignored_total", ignored_total_});
    return OveruseCall{"a stall-shaped rise within the cooldown of an ignored stall",
                       LatchedOveruse{.at_ms = ctx.now_ms,
                                      .floor_ms = w.floor_ms,
                                      .peak_rise_ms = collapsed ? w.peak_rise_ms : std::fmax(w.rise_peak_ms, w.rise_ms)}};
}

// Clears the flag when it returns true, so it fires once per ignored stall. The same delay is then
// too far above the floor for judge_overuse_signal to take it for a repeat.
bool StallFilter::climbed_off_floor(const DelayContext& ctx) {
    if (!ignored_flag_) return false;
    if (hold_ || ctx.hypothesis == BandwidthUsage::Overuse) {
        ignored_flag_ = false;
        return false;
    }
    const DelayWindow w = analyse(ctx);
    const double limit = drain_limit(last_ignore_peak_ms_) + 10;
    const double above_floor = w.rise_ms + w.floor_lift_ms;
    if (!(above_floor > limit)) return false;
    PELAGO_DEBUG(kStallFilterTarget, log_session_, "delay climbed off the path's floor while the trend stayed above the threshold since an ignored "
               "stall: judged as an overuse signal",
               {"above_floor_ms", above_floor}, {"limit_ms", limit}, {"since_ignore_ms", ctx.now_ms - last_ignore_ms_},
               {"rise_ms", w.rise_ms}, {"trend", ctx.trend}, {"modified_trend", ctx.modified_trend},
               {"threshold", ctx.threshold});
    ignored_flag_ = false;
    return true;
}

// Expects one call per packet group. An empty result means that there is no hold, that it
// continues, or that it has just ended as an ignored stall.
std::optional<OveruseCall> StallFilter::resolve_hold(const DelayContext& ctx) {
    if (!hold_) return std::nullopt;
    HeldRise& h = *hold_;
    const double r = ctx.raw_delay_ms;
    double path_floor = r;
    for (const FloorBucket& b : floors_) path_floor = std::fmin(path_floor, b.min_raw_delay_ms);
    const double rise_now = r - h.floor_ms;
    h.peak_rise_ms = std::fmax(h.peak_rise_ms, rise_now);
    ++h.groups;
    const double held_ms = ctx.now_ms - h.opened_at_ms;
    const double limit = drain_limit(h.peak_rise_ms);
    const double above_floor = r - std::fmin(h.floor_ms, path_floor);

    if (rise_now >= kStallMaxMs) {
        return hold_overuse(ctx, "held-back rise grew past the stall maximum", rise_now, above_floor, limit, held_ms);
    }
    // Tested before the drain check, so a rise that comes down only when the hold has run out is
    // still overuse.
    if (held_ms >= kHoldMaxMs) {
        // With a hold floor of 35, a path floor of 10 and a peak of 60, a delay of 45 is only 10
        // above the hold's floor but 35 above the path's, over the limit of 20: the first reason
        // applies.
        const char* reason = above_floor > limit && rise_now <= limit
                                 ? "held-back rise fell back, but not to the path's floor (a growing queue)"
                                 : "held-back rise did not collapse within the hold";
        return hold_overuse(ctx, reason, rise_now, above_floor, limit, held_ms);
    }
    if (above_floor <= limit) {
        // A small rise counts as a stall only if one jump made up at least nine tenths of it. A
        // peak of 30 with a jump of 20 is a queue; with a jump of 28 it is ignored.
        if (h.peak_rise_ms < 40 && 0.9 * h.peak_rise_ms > h.jump_ms) {
            return hold_overuse(ctx, "held-back rise drained but peaked below a stall's size (a small queue)", rise_now,
                                above_floor, limit, held_ms);
        }
        ++ignored_total_;
        last_ignore_ms_ = ctx.now_ms;
        last_ignore_peak_ms_ = h.peak_rise_ms;
        ignored_flag_ = true;
        PELAGO_DEBUG(kStallFilterTarget, log_session_, "delay spike ignored as a Wi-Fi stall: it collapsed back to the path's floor",
                   {"peak_rise_ms", h.peak_rise_ms}, {"rise_ms", rise_now}, {"above_floor_ms", above_floor},
                   {"rise_at_open_ms", h.rise_ms}, {"steepness", h.steepness}, {"held_ms", held_ms},
                   {"groups", h.groups}, {"trend", ctx.trend}, {"modified_trend", ctx.modified_trend},
                   {"threshold", ctx.threshold}, {"ignored_total", ignored_total_});
        // Comes last because h refers into hold_.
        hold_.reset();
    }
    return std::nullopt;
}

OveruseCall StallFilter::hold_overuse(const DelayContext& ctx, const char* reason, double rise_now, double above_floor,
                                      double limit, double held_ms) {
    // Needs an open hold, and copies it because the latch data is built after the reset. The
    // caller's reference into the hold is dead once this returns.
    const HeldRise h = *hold_;
    PELAGO_DEBUG(kStallFilterTarget, log_session_, fmt::format("held-back delay rise is a queue, not a stall: {}", reason),
               {"peak_rise_ms", h.peak_rise_ms}, {"rise_ms", rise_now}, {"above_floor_ms", above_floor},
               {"back_ms", limit}, {"rise_at_open_ms", h.rise_ms}, {"held_ms", held_ms}, {"groups", h.groups},
               {"modified_trend", ctx.modified_trend}, {"threshold", ctx.threshold});
    hold_.reset();
    return OveruseCall{reason, LatchedOveruse{.at_ms = ctx.now_ms, .floor_ms = h.floor_ms, .peak_rise_ms = h.peak_rise_ms}};
}

bool StallFilter::release_latch(BandwidthUsage to, const DelayContext& ctx) {
    if (!latch_) return true;
    const double held_ms = ctx.now_ms - latch_->at_ms;
    const double rise = ctx.raw_delay_ms - latch_->floor_ms;
    const bool drained = rise <= drain_limit(latch_->peak_rise_ms);
    // The latch stays for the first 200 ms whatever the delay does, until 300 ms only while the
    // delay has not drained, and no longer. With a peak of 60, a rise of 15 after 250 ms releases
    // it and a rise of 25 does not.
    if (held_ms < 300 && (held_ms < 200 || !drained)) {
        PELAGO_TRACE(kStallFilterTarget, log_session_, "latched overuse kept against the trend", {"to", text(to)}, {"held_ms", held_ms},
                   {"rise_ms", rise}, {"modified_trend", ctx.modified_trend});
        return false;
    }
    PELAGO_DEBUG(kStallFilterTarget, log_session_, "latched overuse released", {"held_ms", held_ms}, {"rise_ms", rise},
               {"peak_rise_ms", latch_->peak_rise_ms}, {"drained", drained}, {"to", text(to)},
               {"modified_trend", ctx.modified_trend}, {"threshold", ctx.threshold});
    latch_.reset();
    return true;
}

}  // namespace pelago::bwe
