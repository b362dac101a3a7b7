/*
 * Decides, once per call, which desired bitrate the transport should be told and whether the
 * change is worth telling. update_probe_target first settles the state that the price functions
 * and the quiet check read (clocks, opening flag, evidence latch, peak), then computes the target
 * and compares it with probe_sent_kbps. The outcome is left in probe_target_request, where a value
 * means send and empty means keep what was sent. Nothing here writes probe_sent_kbps or restarts
 * since_probe_move; both must be updated when a request goes out, or the comparisons run against
 * stale figures.
 */
#include "core/quality/quality/probe.hpp"

#include <algorithm>
#include <utility>

#include "base/log/log.hpp"
#include "core/quality/quality/controller.hpp"
#include "core/quality/quality/log_target.hpp"

namespace halvern::core::quality {
namespace {

// Must not be 0, because a sent value of 0 means that no target has gone out yet.
constexpr std::uint32_t kQuietKbps = 1;

std::string_view word_or_dash(std::string_view w) { return w.empty() ? std::string_view("-") : w; }

// The top rung's price for the source, and the least the target can be:
// for the log lines only.
struct Bounds {
    std::uint32_t floor = 0;
    std::uint32_t ceiling = 0;
};
// Needs a ladder with at least one rung, since front() is read unchecked. A cap of 15,000 gives a
// ceiling of 12,000 and a cap of 400 gives 600; the floor is cut to the ceiling, so the two cannot
// cross.
Bounds log_bounds(const QualityController& c) {
    const std::uint32_t cap = absorb_cap_kbps(c.policy, c.source, c.policy.ladder.front());
    const std::uint32_t ceiling = std::clamp(cap, kLeastCeilingKbps, kMostCeilingKbps);
    return {std::min(ceiling, top_climb_price_kbps(c.policy, c.source)), ceiling};
}

// The order is the precedence: the opening suppresses every quiet, a drain included, and a drain
// hides the brake. A brake set by silence alone never quiets. The words are literals, so the view
// can be kept in probe_quiet beyond this call.
std::string_view wanted_quiet(const QualityController& c) {
    if (c.probe.probe_opening) return {};
    if (c.drain.in_drain) return "drain";
    const auto& b = c.receiver.brake;
    if (b && !b->silence_only && below_top_climb_price(c.policy, price_inputs(c))) {
        return b->by_loss ? "brake-loss" : "brake-rtt";
    }
    return {};
}

// Gives the first reason why a rising target may not skip the interval, or empty when there is
// none. Decisions use only whether it is empty; the word itself is for the logs. Unlike the quiet
// check, any brake counts here, one set by silence too.
std::string_view ramp_word(const QualityController& c) {
    const auto& p = c.policy;
    if (!c.evidence.media_flowing) return "cold";
    if (c.probe.path_ms.at_least_ms(p.startup_decide_after_ms)) return "over";
    if (c.receiver.brake) return "brake";
    if (c.receiver.since_real_loss.under_ms(p.real_loss_memory_ms)) return "loss";
    if (!c.evidence.best_estimate_rose) return "not-rising";
    return {};
}

// The target passed in is the unquieted one, so the line shows what the quiet suppresses.
void log_quiet(const QualityController& c, std::string_view word, std::string_view was, std::uint32_t target) {
    const auto& b = c.receiver.brake;
    const auto& e = c.evidence;
    const auto message =
        word.empty() ? "probe quiet over: the probe target is its own again (target_kbps), sent on this tick"
                     : "probe quiet: the receiver says the path is full (quiet: drain mode, or on a thin path a "
                       "brake its reports set), so pelago is told a desired bitrate under its probing minimum and "
                       "probes nothing until that is over";
    HLOG_DEBUG(kQualityTarget, message, {"quiet", word_or_dash(word)}, {"was", word_or_dash(was)},
               {"target_kbps", target}, {"quiet_kbps", kQuietKbps}, {"sent_kbps", c.probe.probe_sent_kbps},
               {"brake", brake_word(c)}, b ? log::Field("brake_kbps", b->cap_kbps) : log::Field("brake_kbps", "-"),
               {"brake_silence_only", b ? b->silence_only : false}, {"drain", c.drain.in_drain},
               {"thin", below_top_climb_price(c.policy, price_inputs(c))}, {"capacity_kbps", e.capacity_kbps},
               {"capacity_peak_kbps", c.probe.capacity_peak_kbps}, {"best_estimate_kbps", e.best_estimate_kbps},
               {"evidence", c.probe.capacity_evidence_seen},
               {"since_real_loss_ms", clock_text(c.receiver.since_real_loss)});
}

}  // namespace

void update_probe_target(QualityController& c) {
    auto& pr = c.probe;
    const auto& p = c.policy;
    auto& e = c.evidence;
    // 1. Clocks.
    pr.since_probe_move.advance();
    pr.session_ms.advance();
    // Counts only ticks with media, so path_ms can lag far behind session_ms.
    if (e.media_flowing) pr.path_ms.advance();
    // 2. The opening's end.
    std::string_view opening_over;
    if (pr.probe_opening) {
        if (pr.path_ms.at_least_ms(p.probe_opening_ms)) {
            // The latest limit applies only while no media flows. Once media flows, the opening
            // runs until path_ms is long enough, however old the session is.
            opening_over = "media";
        } else if (!e.media_flowing && pr.session_ms.at_least_ms(p.probe_opening_latest_ms)) {
            opening_over = "no-media";
        }
        // Cleared before the quiet check below, so a quiet the opening held back can start on this
        // same tick.
        if (!opening_over.empty()) pr.probe_opening = false;
    }
    // 3. The first capacity evidence.
    if (!pr.capacity_evidence_seen && e.estimate_measured && (e.informative_kbps != 0 || e.capacity_kbps != 0)) {
        pr.capacity_evidence_seen = true;
        HLOG_DEBUG(kQualityTarget,
                   "first capacity evidence: the probe target follows it from here (after the opening, if it is "
                   "still in force), not the best estimate seen",
                   {"capacity_kbps", e.evidence_kbps()}, {"best_estimate_kbps", e.best_estimate_kbps},
                   {"cap_was_kbps", saturated_u32(std::uint64_t{e.best_estimate_kbps} * p.probe_capacity_multiple)},
                   {"opening", pr.probe_opening}, {"path_ms", pr.path_ms.ms()});
    }
    // Runs after the latch, so the tick that brings the first evidence also seeds the peak. The
    // peak only rises here.
    if (pr.capacity_evidence_seen) pr.capacity_peak_kbps = std::max(pr.capacity_peak_kbps, e.evidence_kbps());
    // 4. Quiet.
    const std::uint32_t own_target = probe_ceiling_kbps(p, price_inputs(c));
    const std::string_view quiet = wanted_quiet(c);
    // Compares the words, so a switch from brake-loss to brake-rtt is a move as well. It sends
    // nothing new, as the target stays at 1 and the difference is 0.
    const bool quiet_moved = quiet != pr.probe_quiet;
    if (quiet_moved) {
        log_quiet(c, quiet, pr.probe_quiet, own_target);
        pr.probe_quiet = quiet;
    }
    // 5, 6. The target and whether its change counts.
    const std::uint32_t target = pr.probe_quiet.empty() ? own_target : kQuietKbps;
    const std::uint32_t sent = pr.probe_sent_kbps;
    // The smaller is taken from the larger because the values are unsigned, and 64 bits keep the
    // product with 100 from wrapping.
    const std::uint64_t diff = target > sent ? target - sent : sent - target;
    // The threshold itself counts: with 2,000 sent and a change percentage of 10, a difference of
    // 200 passes and 199 does not.
    const bool counts = sent == 0 || diff * 100 >= std::uint64_t{sent} * p.probe_target_change_pct;
    const Bounds bounds = log_bounds(c);
    // 7. The opening's end, logged.
    if (!opening_over.empty()) {
        HLOG_DEBUG(kQualityTarget,
                   "probe opening over: pelago's opening probes and the exponential probing behind them had the "
                   "ladder's ceiling; from here the target is twice the capacity evidence, or before there is any, "
                   "twice the best estimate seen, and the move (sends) goes out on this tick, ahead of pelago's "
                   "first periodic probe (five seconds after its opening probes)",
                   {"why", opening_over}, {"path_ms", pr.path_ms.ms()}, {"session_ms", pr.session_ms.ms()},
                   {"opening_ms", p.probe_opening_ms}, {"sent_kbps", sent}, {"to_kbps", target}, {"sends", counts},
                   {"evidence", pr.capacity_evidence_seen}, {"capacity_kbps", e.evidence_kbps()},
                   {"best_estimate_kbps", e.best_estimate_kbps}, {"floor_kbps", bounds.floor},
                   {"ceiling_kbps", bounds.ceiling}, {"brake", brake_word(c)});
    }
    // 8. The first target goes out whatever its size.
    if (sent == 0) {
        // Returns before the re-probe flag is read, so a re-probe asked for this early stays
        // pending. The request is renewed on each call until a sent value is recorded.
        pr.probe_target_request = target;
        return;
    }
    // 9. The path's re-probe and the ramp.
    const bool reprobe = std::exchange(pr.path_reprobe_pending, false);
    const std::string_view ramp = ramp_word(c);
    const bool rising = target > sent;
    const bool climb_at_once = rising && ramp.empty() && pr.capacity_evidence_seen;
    // Without evidence, a rise skips the ramp check altogether; a fall gets no such pass and waits
    // for the interval unless another reason applies.
    const bool before_evidence = rising && !pr.capacity_evidence_seen;
    const bool interval = pr.since_probe_move.at_least_ms(p.probe_target_every_ms);
    // 10. Decide.
    if (!counts) {
        // Withdraws a request left from an earlier tick, which this tick's target has made
        // obsolete.
        pr.probe_target_request.reset();
        return;
    }
    const bool at_once = !opening_over.empty() || reprobe || quiet_moved || climb_at_once || before_evidence;
    if (!at_once && !interval) {
        HLOG_TRACE(kQualityTarget, "probe target move held until a second has passed since the last one",
                   {"from_kbps", sent}, {"to_kbps", target}, {"evidence", pr.capacity_evidence_seen},
                   {"ramp", ramp.empty() ? std::string_view("clean") : ramp},
                   {"since_last_ms", clock_text(pr.since_probe_move)});
        pr.probe_target_request.reset();
        return;
    }
    // 11. Going out.
    pr.probe_target_request = target;
    // Skips only the log line; the request above stands. A request still waiting to go out is
    // therefore logged once, not on every tick.
    if (target == pr.probe_logged_kbps) return;
    pr.probe_logged_kbps = target;
    const std::string_view rule = !pr.probe_quiet.empty()       ? "quiet"
                                  : pr.probe_opening            ? "opening"
                                  : pr.capacity_evidence_seen   ? "evidence"
                                                                : "best-estimate";
    // The interval is tested before the two climb reasons, so those words appear only when the
    // move went out ahead of it. What remains for the last word is a clean climb on evidence.
    const std::string_view because = reprobe                 ? "path-reprobe"
                                     : !opening_over.empty() ? "opening-over"
                                     : quiet_moved           ? (pr.probe_quiet.empty() ? "quiet-over" : "quiet")
                                     : interval              ? "interval"
                                     : before_evidence       ? "climb-before-evidence"
                                                             : "ramp";
    HLOG_DEBUG(kQualityTarget,
               "probe target moved: congestion control is told to probe towards the ladder's ceiling in the "
               "opening, then twice the capacity evidence, or before there is any, twice the best estimate seen",
               {"from_kbps", sent}, {"to_kbps", target}, {"rule", rule}, {"capacity_kbps", e.evidence_kbps()},
               {"best_estimate_kbps", e.best_estimate_kbps}, {"floor_kbps", bounds.floor},
               {"ceiling_kbps", bounds.ceiling}, {"sent_because", because},
               {"ramp", ramp.empty() ? std::string_view("clean") : ramp}, {"path_ms", pr.path_ms.ms()},
               {"brake", brake_word(c)}, {"since_last_ms", clock_text(pr.since_probe_move)});
}

}  // namespace halvern::core::quality
