/*
 * Judges early in a session whether the link is too thin for the current rung and, if so, moves
 * the ladder straight to a rung it can carry. The bookkeeping step gathers evidence on ticks with
 * media flowing, and the two rules read it from the shared `StartupWindow`. The queue rule works
 * in two halves: bookkeeping leaves a pending jump, and a separate call takes it. The receiver
 * rule decides once, after a warm-up. `startup_done` ties them together: a queue decision sets it,
 * which shuts out the receiver rule and lets the slow-start mask lift.
 */
#include "core/quality/quality/startup.hpp"

#include <algorithm>
#include <numeric>

#include "base/log/log.hpp"
#include "core/quality/quality/controller.hpp"
#include "core/quality/quality/log_target.hpp"

namespace halvern::core::quality {
namespace {

// A rung counts as thin by its picture height alone; whether the link can pay for it is settled
// separately by `fitting_rung_index`.
bool thin(const QualityController& c, std::size_t index) {
    return rung_at(c, index).max_h < c.policy.startup_thin_below_h;
}

std::string evidence_text(const StartupWindow& s) { return s.startup_evidence.value_or("-"); }

void queue_window(QualityController& c, const TickInput& in) {
    auto& s = c.startup;
    const auto& p = c.policy;
    // The clock advances only on ticks that reach this point, so the window measures time with
    // media flowing, not time since the session began.
    if (s.startup_queue_clock.at_least_ms(p.startup_queue_window_ms)) return;
    s.startup_queue_clock.advance();
    // Both rings share one write position, so a slot holds the egress and the queue age of the
    // same tick. They start zeroed and the means below divide by 10 regardless, so a part-filled
    // ring reads low: three ticks of 1000 kbps would give 300. `ticks` stops at 10 to mark the
    // rings full.
    s.egress_ring[s.ring_at] = in.egress_kbps;
    s.queue_ring[s.ring_at] = in.queue_age_ms;
    s.ring_at = (s.ring_at + 1) % s.egress_ring.size();
    s.ticks = std::min<std::uint32_t>(s.ticks + 1, 10);

    // A pending jump is not judged again, and a pinned resolution is not judged at all, though the
    // rings keep filling in both cases.
    if (!s.pending_jump && !c.pin) {
        const std::uint64_t standing = std::accumulate(s.queue_ring.begin(), s.queue_ring.end(), std::uint64_t{0}) / 10;
        const std::uint64_t drain = std::accumulate(s.egress_ring.begin(), s.egress_ring.end(), std::uint64_t{0}) / 10;
        const bool at_limit = in.queue_age_ms >= 1000;
        // A queue age of 1000 ms counts at once, while a lower standing queue needs a full ring
        // behind its mean. Even at the limit nothing is decided before the ring is full, because
        // the drain rate is not yet usable.
        const bool limited = at_limit || (s.ticks == 10 && standing >= p.startup_queue_standing_ms);
        if (!limited) {
            // Leaving the limited state re-arms the message, so a long stretch at the limit logs
            // its reason once rather than on each tick. Both refusals below share this flag.
            s.not_thin_logged = false;
        } else if (s.ticks < 10) {
            HLOG_TRACE(kQualityTarget,
                       "startup queue: our queue is at the limit, but there is not yet two seconds of egress to price "
                       "the link from",
                       {"queue_age_ms", in.queue_age_ms}, {"ticks", s.ticks}, {"needed", 10});
        } else if (!c.evidence.estimate_measured) {
            HLOG_TRACE(kQualityTarget,
                       "startup queue: the estimate has not left pelago's opening value; nothing measured",
                       {"queue_age_ms", in.queue_age_ms}, {"standing_ms", standing});
        } else if (c.recovery.collapse_hold) {
            HLOG_TRACE(kQualityTarget, "startup queue: a clean collapse is held, so the queue is the collapse's",
                       {"queue_age_ms", in.queue_age_ms}, {"standing_ms", standing});
        } else if (!link_evidence(c)) {
            if (!s.not_thin_logged) {
                s.not_thin_logged = true;
                HLOG_DEBUG(kQualityTarget,
                           "startup queue: not the link refusing the rung — the queue waits behind an estimate nothing "
                           "has measured, and the receiver sees no queue on the path",
                           {"queue_age_ms", in.queue_age_ms}, {"standing_ms", standing}, {"at_limit", at_limit},
                           {"produced_kbps", static_cast<double>(c.ladder.produced_avg_kbps)},
                           {"estimate_kbps", in.estimate_kbps}, {"capacity_kbps", c.evidence.evidence_kbps()},
                           opt_field("rtt_ms", c.receiver.last_rtt_ms), opt_field("rtt_base_ms", rtt_baseline(c)));
            }
        } else {
            const PriceInputs pi = price_inputs(c);
            const std::size_t by_drain = fitting_rung_index(p, pi, static_cast<std::uint32_t>(std::min<std::uint64_t>(drain, UINT32_MAX)));
            // The larger of the live estimate and the capacity evidence is used, so a brief dip in
            // the estimate cannot make the link look thin when better evidence stands.
            const std::size_t by_estimate =
                fitting_rung_index(p, pi, std::max(in.estimate_kbps, c.evidence.evidence_kbps()));
            // A higher index is a lower rung. From rung 1, a drain that pays for rung 2 is refused
            // as within one step, and one that pays for rung 3 passes if rung 3 is thin. The
            // estimate must agree before a jump is set.
            const bool drain_thin = by_drain >= c.ladder.rung_index + 2 && thin(c, by_drain);
            const bool estimate_thin = thin(c, by_estimate);
            if (drain_thin && estimate_thin) {
                HLOG_DEBUG(kQualityTarget,
                           "startup queue: our queue is at the breaker's limit (or standing past the guard) while what "
                           "leaves pays for no rung above the thin line — the link is refusing this rung; jumping to "
                           "what the drain rate carries",
                           {"queue_age_ms", in.queue_age_ms}, {"standing_ms", standing}, {"at_limit", at_limit},
                           {"drain_kbps", drain}, {"estimate_kbps", in.estimate_kbps},
                           {"capacity_kbps", c.evidence.evidence_kbps()},
                           {"from", format_rung(c, c.ladder.rung_index)}, {"to", format_rung(c, by_drain)});
                // Only recorded here; `startup_pending_jump` makes the move.
                s.pending_jump = by_drain;
            } else if (!s.not_thin_logged) {
                s.not_thin_logged = true;
                HLOG_DEBUG(kQualityTarget,
                           "startup queue: our queue is at the limit, but the link is not measured thin (drain: what "
                           "left pays for a rung at or above the thin line, or one within a step of this one; "
                           "estimate: the estimate pays for a rung at or above the thin line)",
                           {"queue_age_ms", in.queue_age_ms}, {"standing_ms", standing}, {"at_limit", at_limit},
                           {"drain_kbps", drain}, {"estimate_kbps", in.estimate_kbps},
                           {"capacity_kbps", c.evidence.evidence_kbps()}, {"by_drain", format_rung(c, by_drain)},
                           {"by_estimate", format_rung(c, by_estimate)},
                           {"refused", drain_thin ? "estimate" : "drain"});
            }
        }
    }
    // True only on the tick that fills the window, since later ticks return at the top, so this is
    // logged at most once.
    if (s.startup_queue_clock.at_least_ms(p.startup_queue_window_ms) && !s.pending_jump) {
        HLOG_DEBUG(kQualityTarget, "startup queue window closed without a jump", {"window_s", p.startup_queue_window_ms / 1000});
    }
}

}  // namespace

void startup_bookkeeping(QualityController& c, const TickInput& in) {
    auto& s = c.startup;
    if (!c.evidence.media_flowing) return;
    if (!s.startup_done) {
        s.warm.advance();
        // The peak stays 0 until a measured estimate arrives with live feedback; the receiver rule
        // reads 0 as nothing measured.
        if (c.evidence.estimate_measured && c.evidence.feedback_live) s.peak_kbps = std::max(s.peak_kbps, in.estimate_kbps);
        if (c.ladder.spend >= c.policy.trying_share) s.trying.advance();
        const auto& b = c.receiver.brake;
        // A brake that rests on silence alone is no evidence of a thin link. The first evidence
        // found is kept.
        if (!s.startup_evidence && b && b->phase == BrakePhase::Engaged && !b->silence_only) {
            HLOG_DEBUG(kQualityTarget, "startup window: the brake is engaged, which is the receiver's evidence");
            s.startup_evidence = "brake";
        }
    }
    // Runs outside the `startup_done` check, so the queue rule can still act after the receiver
    // rule has decided.
    if (!s.startup_queue_closed) queue_window(c, in);
}

bool startup_pending_jump(QualityController& c, const TickInput&) {
    auto& s = c.startup;
    // Taking the value out means a jump is considered once, whatever the outcome below.
    const auto jump = std::exchange(s.pending_jump, std::nullopt);
    if (!jump || s.startup_queue_closed) return false;
    s.startup_queue_closed = true;
    if (!s.startup_done) {
        HLOG_DEBUG(kQualityTarget, "startup decision made by our own queue: the receiver rule's window closes with it",
                   {"warm_ms", s.warm.ms()});
        s.startup_done = true;
    }
    // The ladder may have descended by itself since the jump was chosen. With a jump to rung 3 and
    // the ladder already at 3 or 4, moving would gain nothing or climb, so the decision closes
    // without a move.
    if (*jump > c.ladder.rung_index) {
        HLOG_DEBUG(kQualityTarget,
                   "startup decision: queue — our own queue at the limit says the link is thin; jumping",
                   {"from", format_rung(c, c.ladder.rung_index)}, {"to", format_rung(c, *jump)},
                   {"warm_ms", s.warm.ms()});
        move_to(c, *jump, "startup-queue");
        return true;
    }
    HLOG_DEBUG(kQualityTarget, "startup decision: queue — the ladder already reached the rung it chose; no jump",
               {"target", format_rung(c, *jump)}, {"rung", format_rung(c, c.ladder.rung_index)});
    return false;
}

bool startup_receiver_rule(QualityController& c, const TickInput&) {
    auto& s = c.startup;
    const auto& p = c.policy;
    if (s.startup_done || !c.evidence.media_flowing || !s.warm.at_least_ms(p.startup_decide_after_ms)) return false;
    // Set before the checks, so each outcome below is final, including those that decide nothing.
    s.startup_done = true;
    if (c.pin) {
        HLOG_DEBUG(kQualityTarget, "startup decision: none, the resolution is pinned");
        return false;
    }
    // An encoder that leaves its budget unspent gives the estimate little to grow on, so a low
    // peak would say nothing about the link.
    if (s.trying.under_ms(p.startup_trying_ms)) {
        HLOG_DEBUG(kQualityTarget, "startup decision: none, the encoder was not trying to fill its budget",
                   {"trying_ms", s.trying.ms()});
        return false;
    }
    if (s.peak_kbps == 0) {
        HLOG_DEBUG(kQualityTarget, "startup decision: none, the estimate never moved off its initial value");
        return false;
    }
    std::uint32_t measured = s.peak_kbps;
    // A brake cap under the peak wins: a peak of 900 kbps with a cap of 400 is priced as 400.
    if (c.receiver.brake && c.receiver.brake->cap_kbps < measured) measured = c.receiver.brake->cap_kbps;
    const std::size_t rung = fitting_rung_index(p, price_inputs(c), measured);
    if (rung > c.ladder.rung_index && thin(c, rung)) {
        // A low estimate alone is not enough; without the receiver's evidence it may just be slow
        // start.
        if (s.startup_evidence) {
            HLOG_DEBUG(kQualityTarget, "startup decision: thin, and the receiver says so; jumping",
                       {"peak_kbps", s.peak_kbps}, {"measured_kbps", measured}, {"evidence", *s.startup_evidence},
                       {"rung", format_rung(c, rung)});
            move_to(c, rung, "startup-thin");
            return true;
        }
        HLOG_DEBUG(kQualityTarget,
                   "startup decision: none, the estimate is low but the receiver reports no queue and no loss — a slow "
                   "start is not a thin link",
                   {"peak_kbps", s.peak_kbps}, opt_field("rtt_min_ms", c.receiver.startup_rtt_min_ms));
        return false;
    }
    HLOG_DEBUG(kQualityTarget, "startup decision: none, the link was measured above the thin line",
               {"peak_kbps", s.peak_kbps}, {"measured_kbps", measured}, {"evidence", evidence_text(s)});
    return false;
}

void startup_slow_start_mask(QualityController& c, const TickInput& in) {
    auto& s = c.startup;
    // Needs a receiver that has reported, so silence from the start is not taken for a clean path.
    // Evidence, a decision or a stop in media lifts the mask.
    const bool masked =
        !s.startup_evidence && c.receiver.feedback_seen && !s.startup_done && c.evidence.media_flowing;
    // Acts only on a change, so the log shows each switch once.
    if (masked == c.ladder.slow_start) return;
    c.ladder.slow_start = masked;
    HLOG_DEBUG(kQualityTarget,
               masked ? "startup window: the receiver calls the path clean, so production over egress and the "
                        "quantiser read pelago's slow start — those arms are masked"
                      : "startup window's slow-start mask lifted",
               {"masked", masked}, {"warm_ms", s.warm.ms()}, {"evidence", evidence_text(s)},
               {"startup_done", s.startup_done}, {"estimate_kbps", in.estimate_kbps},
               {"growth", fixed2(c.ladder.growth)});
}

}  // namespace halvern::core::quality
