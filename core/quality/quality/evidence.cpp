/*
 * Keeps the controller's running judgement of what the network path can carry, worked out tick by
 * tick from the estimate, the egress and the viewer's reports. Two figures hold it: an informative
 * floor that follows the estimate while the link is loaded, and a capacity value that the estimate
 * or carried egress raises; both otherwise fade by a half-life. Nearly all state sits in the
 * controller's evidence and receiver records, so order matters: account_tick feeds the sums that
 * judge_feedback_live averages, and its verdict gates the best estimate, the floor and the
 * capacity value.
 */
#include "core/quality/quality/evidence.hpp"

#include <algorithm>
#include <cmath>

#include "base/log/log.hpp"
#include "core/quality/quality/controller.hpp"
#include "core/quality/quality/log_target.hpp"

namespace halvern::core::quality {
namespace {

// Stops at the maximum instead of wrapping, since a wrapped sum would turn a heavily loaded
// interval into an almost idle average.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Whether the feedback is not live while the page is hidden: the evidence
// then does not decay (the page is asleep, not the path).
bool decay_paused(const QualityController& c) { return !c.evidence.feedback_live && c.page.page_hidden; }

// Logs once per restart, whichever of the two callers meets the echo first;
// follow_informative_floor rearms the flag when the restart clock reads zero.
void log_restart_echo(QualityController& c, std::string_view word, std::uint32_t estimate, std::uint32_t egress) {
    auto& e = c.evidence;
    if (e.restart_echo_logged) return;
    e.restart_echo_logged = true;
    const auto& last = c.recovery.last_reanchor;
    HLOG_DEBUG(kQualityTarget,
               "restart echo: evidence withheld — congestion control was restarted under the window ago, its "
               "estimate may still be the restart value, and what left drained at 1.1x it, so their agreement is "
               "our own number, not the path's",
               {"evidence", word}, {"estimate_kbps", estimate}, {"egress_kbps", egress},
               {"since_restart_ms", e.since_reanchor.ms()}, {"window_ms", c.policy.clean_collapse_hold_ms},
               last ? log::Field("restart_kbps", last->kbps) : log::Field("restart_kbps", ""),
               {"informative_kbps", e.informative_kbps}, {"capacity_kbps", e.capacity_kbps});
}

}  // namespace

// One tick counts as 0.2 s, so the factor is two to the power of minus 0.2 over the half-life in
// seconds. With a half-life of 10000 ms, 1000 kbps becomes about 986 after one tick and about half
// after fifty. A change of tick length would have to change this constant too.
std::uint32_t decay_one_tick(std::uint32_t kbps, std::uint32_t half_life_ms) {
    if (kbps == 0) return 0;
    const double h = static_cast<double>(half_life_ms) / 1000.0;
    const double v = static_cast<double>(kbps) * std::exp2(-0.2 / h);
    return saturated_kbps(v);
}

// A one-way latch: nothing here clears it once set.
void note_media_flowing(QualityController& c, const TickInput& in) {
    auto& e = c.evidence;
    if (e.media_flowing || in.egress_kbps == 0) return;
    // A report in the same tick lowers the bar to any egress above zero; without one, egress must
    // reach the policy's threshold.
    if (!in.report && in.egress_kbps < c.policy.media_egress_kbps) return;
    e.media_flowing = true;
    HLOG_DEBUG(kQualityTarget, "media is flowing: the ladder's network arms and the startup window are live",
               {"egress_kbps", in.egress_kbps}, {"by_stats", in.report.has_value()});
}

// The first nonzero estimate is only remembered. The estimate counts as measured once a later one
// differs from it, because until then it cannot be told apart from configuration.
void note_opening_value(QualityController& c, const TickInput& in) {
    auto& e = c.evidence;
    const std::uint32_t est = in.estimate_kbps;
    if (est == 0) return;
    if (!e.opening_kbps) {
        e.opening_kbps = est;
        return;
    }
    if (est == *e.opening_kbps) return;
    if (!e.estimate_measured) {
        HLOG_DEBUG(kQualityTarget, "the estimate left pelago's opening value: it is a measurement from here",
                   {"opening_kbps", *e.opening_kbps}, {"estimate_kbps", est});
        // Only a floor built solely on the opening value is dropped, and only when the measurement
        // is higher. A lower measurement leaves it for follow_informative_floor to bring down.
        if (e.informative_only_opening && e.informative_kbps != 0 && est > *e.opening_kbps) {
            HLOG_DEBUG(kQualityTarget,
                       "informative floor forgotten: it had only confirmed pelago's opening value, our own "
                       "configuration, and the first measurement is above it — it is not capacity evidence",
                       {"forgotten_kbps", e.informative_kbps}, {"opening_kbps", *e.opening_kbps},
                       {"estimate_kbps", est});
            e.informative_kbps = 0;
            e.informative_only_opening = false;
            // The loaded streak goes with the floor, so load seen against the forgotten value does
            // not help confirm a later one.
            e.loaded_streak = TickClock::zero();
            e.since_loaded = TickClock::none();
        }
    }
    // Stays set even if the estimate later returns to exactly the opening value.
    e.estimate_measured = true;
}

// Adds this tick to the interval's sums, which judge_feedback_live divides by the tick count. Sums
// and count must therefore cover the same ticks, or the averages are skewed.
void account_tick(QualityController& c, const TickInput& in) {
    auto& e = c.evidence;
    auto& r = c.receiver;
    const std::uint32_t x = in.egress_kbps;
    // A ring that overwrites its oldest slot; follow_informative_floor takes its maximum, so one
    // recent burst still counts after egress has fallen.
    e.recent_egress[e.recent_egress_at] = x;
    e.recent_egress_at = (e.recent_egress_at + 1) % e.recent_egress.size();
    r.pending_kbps = std::max(r.pending_kbps, x);
    r.sum_sent = sat_add(r.sum_sent, x);
    r.sum_produced = sat_add(r.sum_produced, in.produced_kbps);
    r.sum_budget = sat_add(r.sum_budget, effective_budget_kbps(c));
    if (r.interval_ticks != UINT32_MAX) ++r.interval_ticks;
}

// Decides whether the receiver's silence means anything. A stale report counts against the path
// only if feedback was seen before, drain mode is off and enough was sent to expect an answer.
void judge_feedback_live(QualityController& c, const TickInput& in) {
    auto& r = c.receiver;
    const auto& p = c.policy;
    bool live;
    if (in.report) {
        if (in.report->fresh) {
            live = true;
        } else {
            // At least one, so a report arriving before any counted tick does not divide by zero.
            const std::uint64_t n = std::max<std::uint32_t>(r.interval_ticks, 1);
            const std::uint64_t sent = r.sum_sent / n;
            const std::uint64_t produced = r.sum_produced / n;
            const std::uint64_t budget = r.sum_budget / n;
            const std::uint64_t m = std::min(produced, sent);
            // Loaded either by absolute rate or by share of the budget. Were the share 50, an
            // average budget of 2000 kbps would need 1000 kbps both produced and sent; the smaller
            // of the two is used, so neither alone is enough.
            const bool loaded = sent >= p.loaded_floor_kbps ||
                                (m >= p.silence_media_floor_kbps && m * 100 >= budget * p.silence_media_share_pct);
            live = !(r.feedback_seen && !c.drain.in_drain && loaded);
        }
    } else {
        // Between reports the answer rests on the silent intervals already counted, and a receiver
        // that never gave feedback is not judged silent.
        live = r.silent_intervals == 0 || !r.feedback_seen;
    }
    c.evidence.feedback_live = live;
}

void note_best_estimate(QualityController& c, const TickInput& in) {
    auto& e = c.evidence;
    const std::uint32_t est = in.estimate_kbps;
    const bool refused = refused_by_receiver(c);
    bool taken = e.feedback_live && !refused;
    if (!e.estimate_measured && est == kPeerStartEstimateKbps) {
        // pelago's own start value, before anything was measured: neither
        // taken nor compared.
        e.best_estimate_rose = false;
        // Returning here keeps a configured number from becoming the best, which later
        // measurements would then have to beat.
        return;
    }
    if (est > e.best_estimate_kbps) {
        if (taken) {
            HLOG_TRACE(kQualityTarget, "best estimate seen rose", {"from_kbps", e.best_estimate_kbps}, {"to_kbps", est},
                       {"evidence", c.probe.capacity_evidence_seen});
            e.best_estimate_kbps = est;
        } else {
            HLOG_TRACE(kQualityTarget, "estimate above the best seen not taken: the receiver is silent or braking",
                       {"estimate_kbps", est}, {"best_kbps", e.best_estimate_kbps}, {"live", e.feedback_live},
                       {"refused_by_receiver", refused});
        }
    }
    // After a rise the best already equals the estimate, so this holds for a new best and also for
    // a tick that merely matches the old one.
    e.best_estimate_rose = taken && est >= e.best_estimate_kbps && e.best_estimate_kbps > 0;
}

// Moves the floor in one of three ways: to the estimate under load, straight down when egress led
// the estimate, or by slow decay.
void follow_informative_floor(QualityController& c, const TickInput& in) {
    auto& e = c.evidence;
    const auto& p = c.policy;
    // Widened to 64 bits so that the percentage products below cannot overflow.
    const std::uint64_t est = in.estimate_kbps;
    const std::uint64_t x = in.egress_kbps;
    // count_app_limited advances this clock, so a restart's zero is seen only if this function
    // runs before it.
    if (e.since_reanchor.is_zero()) e.restart_echo_logged = false;
    const std::uint64_t largest = *std::max_element(e.recent_egress.begin(), e.recent_egress.end());
    // Egress must be close to the estimate without having led it. Were the shares 80 and 110, an
    // estimate of 2000 kbps would need egress of at least 1600 now and no recent tick above 2200.
    const bool loaded = e.feedback_live && !refused_by_receiver(c) && x >= p.loaded_floor_kbps &&
                        x * 100 >= est * p.loaded_share_pct && largest * 100 <= est * p.leading_share_pct;
    if (loaded) {
        if (c.reopen.reopen_backoff != 0) c.reopen.loaded_after_reopen = true;
        // Shortly after a restart a higher estimate is not believed. The floor is left as it is,
        // neither raised nor decayed; estimates at or below it go on as usual.
        if (e.since_reanchor.under_ms(p.clean_collapse_hold_ms) && est > e.informative_kbps) {
            log_restart_echo(c, "informative", in.estimate_kbps, in.egress_kbps);
            return;
        }
        e.loaded_streak.advance();
        e.since_loaded = TickClock::zero();
        // A rise is taken at once, but a fall waits until the load has lasted the confirm time,
        // with the floor held meanwhile.
        if (est < e.informative_kbps && e.loaded_streak.under_ms(p.loaded_confirm_ms)) return;
        if (est < e.informative_kbps && !e.loaded_streak_logged) {
            e.loaded_streak_logged = true;
            HLOG_DEBUG(kQualityTarget, "informative floor follows the estimate down: the link agreed under load",
                       {"from_kbps", e.informative_kbps}, {"to_kbps", in.estimate_kbps},
                       {"egress_kbps", in.egress_kbps}, {"streak_ms", e.loaded_streak.ms()});
        }
        e.informative_kbps = in.estimate_kbps;
        e.session_peak_kbps = std::max(e.session_peak_kbps, in.estimate_kbps);
        e.informative_only_opening = !e.estimate_measured;
        return;
    }
    e.loaded_streak_logged = false;
    // One tick without load starts the confirm time again from nothing.
    e.loaded_streak = TickClock::zero();
    // Egress that leads an estimate under the floor: we sent what the floor
    // allows, and congestion control, measuring what the path carried of
    // it, fell below it. The link has refused the floor; decaying from
    // there would hold the budget over the link for seconds (after a step
    // from 20 to 1.5 Mbit/s, at 9 Mbit/s until the viewer's next report, up
    // to two seconds later, while the queue dropped most of what we sent).
    // An estimate that sinks for want of load never sees egress lead it.
    // The viewer's receiver report (about one a second) is not waited for:
    // the estimate is measured from the transport feedback, and a report
    // that missed the interval before a drop held the cut back until the
    // next one came.
    if (est < e.informative_kbps && largest * 100 > est * p.leading_share_pct) {
        HLOG_DEBUG(kQualityTarget,
                   "informative floor follows the estimate down at once: what we sent led it, so the link refused "
                   "the floor",
                   {"from_kbps", e.informative_kbps}, {"to_kbps", in.estimate_kbps}, {"egress_kbps", in.egress_kbps},
                   {"largest_egress_kbps", largest});
        e.informative_kbps = in.estimate_kbps;
        e.informative_only_opening = !e.estimate_measured;
    } else if (!decay_paused(c)) {
        e.informative_kbps = decay_one_tick(e.informative_kbps, p.informative_half_life_ms);
    }
    e.since_loaded.advance();
}

// Only logs; no decision depends on it. The peak is gathered every tick and compared when a report
// arrives: from 3000 kbps, 2000 is logged while 2100, exactly 70%, is not.
void check_estimate_drop(QualityController& c, const TickInput& in) {
    auto& e = c.evidence;
    e.interval_peak_estimate_kbps = std::max(e.interval_peak_estimate_kbps, in.estimate_kbps);
    if (!in.report) return;
    const std::uint64_t from = e.interval_peak_estimate_kbps;
    if (from > 0 && std::uint64_t{in.estimate_kbps} * 100 < from * 70) {
        const auto& rep = *in.report;
        const auto base = rtt_baseline(c);
        HLOG_DEBUG(kQualityTarget, "estimate dropped by more than 30% in one stats interval", {"from_kbps", from},
                   {"to_kbps", in.estimate_kbps}, {"fresh", rep.fresh},
                   rep.rtt_ms ? log::Field("rtt_ms", *rep.rtt_ms) : log::Field("rtt_ms", "-"),
                   base ? log::Field("rtt_base_ms", *base) : log::Field("rtt_base_ms", "-"),
                   {"loss_pct", static_cast<double>(rep.loss) * 100.0}, {"nacks", rep.nacks},
                   {"egress_kbps", in.egress_kbps}, {"produced_kbps", in.produced_kbps},
                   {"queue_age_ms", in.queue_age_ms}, {"brake", brake_word(c)});
    }
    // The next interval starts from the current estimate, so one drop is not logged again at the
    // following report.
    e.interval_peak_estimate_kbps = in.estimate_kbps;
}

// Capacity fades here even with the page hidden, unlike in count_app_limited, and the informative
// floor is left alone.
void evidence_while_draining(QualityController& c) {
    auto& e = c.evidence;
    e.capacity_kbps = decay_one_tick(e.capacity_kbps, c.policy.informative_half_life_ms);
    e.app_limited = TickClock::zero();
    e.pause_resume_window.count_down();
}

// Measures how long the source, not the path, has kept egress low, and opens the resume window
// when a long enough spell ends.
void count_app_limited(QualityController& c, const TickInput& in) {
    auto& e = c.evidence;
    const auto& p = c.policy;
    e.since_reanchor.advance();
    if (c.receiver.brake) {
        if (!e.app_limited.is_zero()) {
            HLOG_TRACE(kQualityTarget, "application-limited count cleared: a brake is holding egress down",
                       {"app_limited_ms", e.app_limited.ms()}, {"brake", brake_word(c)});
        }
        // Clearing under a brake opens no resume window, as the low egress was the controller's
        // own doing.
        e.app_limited = TickClock::zero();
    } else {
        const std::uint64_t est = in.estimate_kbps;
        const std::uint64_t produced = in.produced_kbps;
        const std::uint64_t most = std::max<std::uint64_t>(in.egress_kbps, produced);
        // Production may exceed the estimate by at most a tenth: at 2000 kbps, up to 2200. Beyond
        // that the path may be what limits egress.
        const bool limited = e.informative_kbps != 0 && produced * 10 <= est * 11 &&
                             most * 100 < std::uint64_t{e.informative_kbps} * p.app_limited_pct;
        if (limited) {
            e.app_limited.advance();
        } else {
            // Must be read before the count is cleared below, since the spell's length decides
            // whether the window opens.
            if (e.app_limited.at_least_ms(p.reanchor_after_pause_ms)) {
                e.pause_resume_window = TickClock::from_ms(p.reanchor_resume_window_ms);
            }
            e.app_limited = TickClock::zero();
        }
    }
    if (!decay_paused(c)) e.capacity_kbps = decay_one_tick(e.capacity_kbps, p.informative_half_life_ms);
}

void raise_capacity_evidence(QualityController& c, const TickInput& in) {
    auto& e = c.evidence;
    // Taken and zeroed before the checks, so egress carried during trouble is discarded, not
    // credited on a later tick.
    const std::uint32_t carried = std::exchange(e.carried_egress_kbps, 0);
    if (!e.media_flowing || !e.feedback_live || receiver_trouble_word(c)) return;
    const std::uint32_t est = in.estimate_kbps;
    // Until the estimate is measured, only egress reported as carried can raise capacity.
    std::uint32_t candidate = e.estimate_measured ? std::max(carried, est) : carried;
    const auto& last = c.recovery.last_reanchor;
    // After a recent restart to a value above the evidence held, an estimate over capacity may
    // just repeat that value, so only carried egress counts.
    if (e.since_reanchor.under_ms(c.policy.clean_collapse_hold_ms) && last && est > e.capacity_kbps &&
        last->kbps > e.evidence_kbps() && e.estimate_measured) {
        log_restart_echo(c, "capacity", est, carried);
        candidate = carried;
    }
    if (candidate > e.capacity_kbps && carried > est) {
        HLOG_DEBUG(kQualityTarget, "capacity evidence raised by egress the receiver has since reported carried",
                   {"from_kbps", e.capacity_kbps}, {"egress_kbps", carried}, {"estimate_kbps", est});
    }
    // Never lowers capacity; that is left to the decay.
    e.capacity_kbps = std::max(e.capacity_kbps, candidate);
}

}  // namespace halvern::core::quality
