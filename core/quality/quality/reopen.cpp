/*
 * Judges on each tick whether the estimate is stuck far under the session's peak, and spaces the
 * restarts that run pelago's opening again. judge_reopening moves the clocks and the back-off
 * first, then the stuck stretch, and sums up the tick in one word; "due" is the one on which
 * run_recovery may reopen. After that restart note_reopen begins the next wait and raises the
 * back-off, and take_back_reopen_backoff undoes the step if the restart wasn't sent. The stretch
 * remembers whether the trouble followed a restart of ours, without which no reopening comes due.
 */
#include "core/quality/quality/reopen.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "core/quality/quality/controller.hpp"
#include "core/quality/quality/log_target.hpp"

namespace halvern::core::quality {
namespace {

constexpr std::uint64_t kFirstSpacingMs = 20'000;
constexpr std::uint32_t kMostReopenings = 4;
// A stretch that begins within this time of a re-anchor counts as following our own restart.
constexpr std::uint64_t kOwnRestartMs = 8'000;
constexpr std::uint64_t kStuckBeforeViewMs = 3'000;

log::Field loss_field(const QualityController& c) {
    const auto& l = c.receiver.last_loss_pct;
    return l ? log::Field("loss_pct", fixed2(*l * 100.0)) : log::Field("loss_pct", "-");
}

// The same test as the demand flag in recovery.cpp's judge; the two agree only as long as they are
// changed together.
bool demand(const TickInput& in) {
    return in.queue_age_ms >= 75 || std::uint64_t{in.produced_kbps} * 10 > std::uint64_t{in.estimate_kbps} * 11;
}

// For the log alone: the estimate at which the trouble is over. At a line of 500 that is 500
// without a back-off and 2000 during a series, the value at which back_off_bookkeeping clears it.
std::uint32_t lifted_at_kbps(const QualityController& c, std::uint32_t line) {
    if (c.reopen.reopen_backoff == 0) return line;
    const std::uint64_t v = std::uint64_t{line} * 4;
    return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

// The checks run in order and the first that objects gives the word, so "due" means that none did.
// Moving a check changes which reason is logged, not whether a reopening is due.
std::string_view view_of(const QualityController& c, const TickInput& in, bool stuck) {
    const auto& r = c.reopen;
    const auto& rc = c.receiver;
    const auto& p = c.policy;
    if (!stuck) return "-";
    if (r.stuck_for.under_ms(kStuckBeforeViewMs)) return "stuck";
    if (c.page.page_hidden) return "hidden";
    if (c.recovery.collapse_hold || c.drain.in_drain) return "holding";
    if (rc.brake) return "brake";
    if (!c.evidence.feedback_live || rc.silent_for > TickClock::from_ms(3000)) return "no-report";
    if (rc.rtt_window.count() < p.rtt_base_min_reports) return "no-baseline";
    if (rc.no_path_queue_for.under_ms(p.clean_rtt_for_ms)) return "rtt";
    // A stream squeezed very low may not be able to show demand: 105 produced at an estimate of
    // 100 is under the 1.1 line. It still passes if its budget is at most 120 and the encoder
    // spends enough of it.
    if (!demand(in) &&
        !(in.estimate_kbps < 120 && effective_budget_kbps(c) <= 120 && c.ladder.spend >= p.trying_share)) {
        return "no-demand";
    }
    // A stretch the path brought about by itself is left to pelago's own recovery.
    if (!r.stuck_stretch || !r.stuck_stretch->after_restart) return "path";
    if (c.evidence.since_reanchor.under_ms(p.reanchor_every_ms)) return "window";
    // Whole seconds on both sides.
    if (r.since_reopen.whole_secs() < reopen_spacing_ms(r.reopen_backoff) / 1000) return "back-off";
    return "due";
}

// Ends a series of reopenings in one of two ways, success or giving up, and otherwise only records
// the highest estimate found. Both ends clear the same three fields, so the next series starts
// afresh.
void back_off_bookkeeping(QualityController& c, const TickInput& in) {
    auto& r = c.reopen;
    if (r.reopen_backoff == 0) return;
    const std::uint32_t e = in.estimate_kbps;
    r.reopen_most_found_kbps = std::max(r.reopen_most_found_kbps, e);
    const std::uint32_t line = stuck_line_kbps(c);
    if (std::uint64_t{e} >= std::uint64_t{line} * 4) {
        HLOG_DEBUG(kQualityTarget, "reopening back-off cleared: the estimate is back past four times the stuck line",
                   {"estimate_kbps", e}, {"stuck_line_kbps", line}, {"backoff", r.reopen_backoff});
    } else if (r.reopen_backoff >= kMostReopenings && r.since_reopen.at_least_ms(kFirstSpacingMs) &&
               r.loaded_after_reopen) {
        HLOG_DEBUG(kQualityTarget,
                   "reopening: the path has answered every reopening with less; the session peak is lowered to the "
                   "most they found, and the stream is not stuck against it",
                   {"from_kbps", c.evidence.session_peak_kbps}, {"to_kbps", r.reopen_most_found_kbps},
                   {"reopenings", r.reopen_backoff}, {"estimate_kbps", e});
        c.evidence.session_peak_kbps = r.reopen_most_found_kbps;
    } else {
        return;
    }
    r.reopen_backoff = 0;
    r.reopen_most_found_kbps = 0;
    r.loaded_after_reopen = false;
}

void follow_stretch(QualityController& c, const TickInput& in, bool stuck, std::uint32_t line) {
    auto& r = c.reopen;
    const TickClock since = c.evidence.since_reanchor;
    auto begin = [&] {
        // The new stretch already counts the current tick. Whether it followed a restart is
        // settled here and stays fixed for its life.
        r.stuck_stretch = StuckStretch{since, TickClock::from_ms(TickClock::kTickMs),
                                       r.reopen_backoff > 0 || since.under_ms(kOwnRestartMs)};
    };
    // A re-anchor no older than the stretch happened inside it. At a stretch of 12 s and a
    // re-anchor 2 s ago, the stretch begins again and now counts as following our restart.
    if (r.stuck_stretch && stuck && !r.stuck_stretch->after_restart && since <= r.stuck_stretch->age) {
        const auto& last = c.recovery.last_reanchor;
        HLOG_DEBUG(kQualityTarget,
                   "reopening: a re-anchor inside a stuck stretch of the path's reset pelago's own recovery; the "
                   "stretch is judged again from that restart",
                   {"trigger", last ? trigger_name(last->trigger) : std::string_view()},
                   {"since_reanchor_ms", since.ms()}, {"stretch_ms", r.stuck_stretch->age.ms()},
                   {"estimate_kbps", in.estimate_kbps}, {"stuck_line_kbps", line});
        begin();
    } else if (!stuck) {
        r.stuck_stretch.reset();
    } else if (!r.stuck_stretch) {
        begin();
    } else {
        r.stuck_stretch->age.advance();
    }
}

void log_view(const QualityController& c, const TickInput& in, std::string_view view, std::uint32_t line) {
    const auto& r = c.reopen;
    const auto& stretch = r.stuck_stretch;
    const log::Level level = view == "stuck" || view == "no-demand" ? log::Level::Trace : log::Level::Debug;
    HLOG(level, kQualityTarget, "reopening: the estimate is stuck under what this session carried; not yet, or not now",
         {"view", view}, {"was", r.reopen_view}, {"estimate_kbps", in.estimate_kbps}, {"stuck_line_kbps", line},
         {"lifted_at_kbps", lifted_at_kbps(c, line)}, {"session_peak_kbps", c.evidence.session_peak_kbps},
         {"stuck_ms", r.stuck_for.ms()}, {"after_restart", stretch ? stretch->after_restart : false},
         stretch ? log::Field("stretch_since_reanchor_ms", clock_text(stretch->start))
                 : log::Field("stretch_since_reanchor_ms", "-"),
         {"live", c.evidence.feedback_live}, {"since_fresh_ms", clock_text(c.receiver.silent_for)},
         opt_field("rtt_ms", c.receiver.last_rtt_ms), opt_field("rtt_base_ms", rtt_baseline(c)), loss_field(c),
         {"brake", brake_word(c)}, {"produced_kbps", in.produced_kbps}, {"budget_kbps", effective_budget_kbps(c)},
         {"spend", fixed2(c.ladder.spend)}, {"demand", demand(in)}, {"queue_age_ms", in.queue_age_ms},
         {"since_reanchor_ms", clock_text(c.evidence.since_reanchor)}, {"since_reopen_ms", clock_text(r.since_reopen)},
         {"spacing_ms", reopen_spacing_ms(r.reopen_backoff)}, {"backoff", r.reopen_backoff});
}

}  // namespace

// A sixteenth of the session's peak, rounded down: 16000 gives 1000.
std::uint32_t stuck_line_kbps(const QualityController& c) { return c.evidence.session_peak_kbps / 16; }

// Back-off 0 and 1 both give 20 s; 2, 3 and 4 give 40, 80 and 160 s, and anything higher stays at
// 160 s.
std::uint64_t reopen_spacing_ms(std::uint32_t backoff) {
    const std::uint32_t steps = std::clamp<std::uint32_t>(backoff, 1, kMostReopenings) - 1;
    return kFirstSpacingMs << steps;
}

std::string_view judge_reopening(QualityController& c, const TickInput& in) {
    auto& r = c.reopen;
    r.since_reopen.advance();
    // Has to come before the line is read, since it may lower the session peak the line is derived
    // from.
    back_off_bookkeeping(c, in);
    const std::uint32_t line = stuck_line_kbps(c);
    // A session whose line is under the loaded floor is not called stuck, however low its estimate
    // falls.
    const bool stuck = line >= c.policy.loaded_floor_kbps && c.evidence.media_flowing && in.estimate_kbps < line;
    if (stuck) {
        r.stuck_for.advance();
    } else {
        r.stuck_for = TickClock::zero();
    }
    follow_stretch(c, in, stuck, line);
    const std::string_view view = view_of(c, in, stuck);
    if (view != r.reopen_view) {
        // Only changes of view are logged, and "due" is left out because note_reopen writes its
        // own line when the reopening is taken.
        if (view != "-" && view != "due") log_view(c, in, view, line);
        r.reopen_view = std::string(view);
    }
    return view;
}

void note_reopen(QualityController& c, const TickInput& in, std::uint32_t kbps, const OpeningRestart& o) {
    auto& r = c.reopen;
    const std::uint32_t line = stuck_line_kbps(c);
    const auto& stretch = r.stuck_stretch;
    // Written before the clocks and the back-off change, so it shows the stretch and the wait that
    // led here.
    HLOG_INFO(kQualityTarget,
              "reopening: the estimate has been stuck far under what this session carried since our own restart "
              "while the receiver sees no queue on the path; pelago's opening runs again, as a new session's would "
              "(restart at kbps, probes at 3x and 6x it up to probe_cap_kbps), the budget following the estimate "
              "through it, the rung kept",
              {"kbps", kbps}, {"estimate_kbps", in.estimate_kbps}, {"stuck_line_kbps", line},
              {"session_peak_kbps", c.evidence.session_peak_kbps}, {"stuck_ms", r.stuck_for.ms()},
              {"after_restart", stretch ? stretch->after_restart : false},
              stretch ? log::Field("stretch_since_reanchor_ms", clock_text(stretch->start))
                      : log::Field("stretch_since_reanchor_ms", "-"),
              {"since_last_ms", clock_text(r.since_reopen)}, {"attempt", r.reopen_backoff + 1},
              opt_field("rtt_ms", c.receiver.last_rtt_ms), opt_field("rtt_base_ms", rtt_baseline(c)), loss_field(c),
              {"queue_age_ms", in.queue_age_ms}, {"produced_kbps", in.produced_kbps},
              {"probe_cap_kbps", o.probe_cap_kbps}, {"probe_target_kbps", o.probe_target_kbps},
              {"capacity_forgotten_kbps", o.capacity_forgotten_kbps},
              {"informative_forgotten_kbps", o.informative_forgotten_kbps},
              {"rung", format_rung(current_rung(c))});
    r.since_reopen = TickClock::zero();
    r.stuck_for = TickClock::zero();
    // The first reopening of a series sets the starting point for the most found; later ones keep
    // the maximum gathered so far.
    if (r.reopen_backoff == 0) r.reopen_most_found_kbps = in.estimate_kbps;
    r.reopen_backoff = std::min(r.reopen_backoff + 1, kMostReopenings);
}

void take_back_reopen_backoff(QualityController& c) {
    auto& r = c.reopen;
    const auto& last = c.recovery.last_reanchor;
    // since_reopen is zero only between note_reopen and the next judge_reopening, which advances
    // it. A later call, or one after another trigger's re-anchor, therefore changes nothing.
    if (!last || last->trigger != ReanchorTrigger::Reopen || !r.since_reopen.is_zero()) return;
    if (r.reopen_backoff > 0) --r.reopen_backoff;
    // note_reopen overwrote the earlier reading, so the clock goes back to none instead of to its
    // old value.
    r.since_reopen = TickClock::none();
    c.recovery.budget_follows_estimate = false;
    HLOG_DEBUG(kQualityTarget, "reopening not sent: its back-off step is taken back", {"backoff", r.reopen_backoff});
}

}  // namespace halvern::core::quality
