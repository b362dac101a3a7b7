#include "core/quality/quality/receiver.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/quality/quality/controller.hpp"
#include "core/quality/quality/log_target.hpp"

namespace halvern::core::quality {
namespace {

constexpr std::uint32_t kMinCapKbps = 120;

std::uint32_t sat_add32(std::uint32_t a, std::uint64_t b) { return saturated_u32(std::uint64_t{a} + b); }
std::uint32_t sat_mul32(std::uint32_t a, std::uint64_t b) {
    const std::uint64_t p = std::uint64_t{a} * b;
    return (b != 0 && p / b != a) ? UINT32_MAX : saturated_u32(p);
}

float clamp_loss(float loss) {
    if (std::isnan(loss)) return 0;
    return std::clamp(loss, 0.0f, 1.0f);
}

struct Lines {
    std::uint32_t clean;
    std::uint32_t inflation;
    std::uint32_t queue;
};

Lines lines_of(const QualityPolicy& p, std::uint32_t base) {
    const std::uint64_t margin = std::clamp<std::uint64_t>(std::uint64_t{sat_mul32(base, p.clean_rtt_margin_pct)} / 100,
                                                           p.clean_rtt_margin_ms, 75);
    const std::uint32_t clean = sat_add32(base, margin);
    const std::uint32_t inflation = std::max(sat_mul32(base, p.rtt_inflation), sat_add32(base, p.rtt_margin_ms));
    return {clean, inflation, std::min(inflation, p.path_step_max_ms)};
}

// Interval averages, taken and zeroed at the start of every step.
struct Averages {
    std::uint32_t sent = 0, produced = 0, budget = 0;
};

Averages take_interval_averages(ReceiverState& r) {
    Averages a;
    if (r.interval_ticks != 0) {
        a.sent = saturated_u32(r.sum_sent / r.interval_ticks);
        a.produced = saturated_u32(r.sum_produced / r.interval_ticks);
        a.budget = saturated_u32(r.sum_budget / r.interval_ticks);
    }
    r.sum_sent = r.sum_produced = r.sum_budget = 0;
    r.interval_ticks = 0;
    r.prev_interval_sent_kbps = r.interval_sent_kbps;
    r.interval_sent_kbps = a.sent;
    return a;
}

std::uint32_t cut_target(double v) { return saturated_kbps(v); }

// A cut of the brake to `target` for `cause`.
void cut(QualityController& c, const ReceiverReport& report, std::uint32_t target, BrakeCause cause,
         const Averages& avg) {
    auto& r = c.receiver;
    // The cut comes from what we sent less the loss the receiver reports.
    // After the link's capacity drops under what we send, its queue drops a
    // good share of the packets and resends mend most of them before the
    // report counts them, so that product stands well above what the link
    // carries, and above the estimate the transport's own feedback gives:
    // the cap meant to put the budget under the estimate would leave it,
    // and the evidence trimmed to it, over the link. The measured estimate
    // bounds a cut for the path's own loss or queue.
    const std::uint32_t estimate = c.ladder.live_estimate_kbps;
    if ((cause == BrakeCause::Loss || cause == BrakeCause::Rtt) && c.evidence.estimate_measured && estimate > 0) {
        target = std::min(target, estimate);
    }
    target = std::max(target, kMinCapKbps);
    const std::uint32_t budget = rung_budget(c);
    const std::uint32_t reference = r.brake ? std::max(std::min(r.brake->cap_kbps, budget), kMinCapKbps) : budget;
    const std::uint32_t n = std::min(target, reference);
    const auto base = rtt_baseline(c);
    const auto event = [&](BrakeEventKind kind) {
        r.brake_event = BrakeEvent{kind,       report.fresh, report.loss * 100.0f, report.rtt_ms, base,
                                   reference, n,            cause};
    };
    if (!r.brake || r.brake->phase != BrakePhase::Engaged) {
        const bool was_silence = r.brake && r.brake->silence_only;
        r.brake = Brake{report.rtt_ms, n, cause == BrakeCause::NoFeedback || was_silence, cause == BrakeCause::Loss,
                        BrakePhase::Engaged};
        event(BrakeEventKind::Engaged);
    } else {
        Brake& b = *r.brake;
        bool worse = cause != BrakeCause::Rtt;
        if (cause == BrakeCause::Rtt) {
            // Higher by more than the clean margin: a path's jitter puts
            // every other report above the one the brake cut at, and each
            // such report cut again to 0.7 of what got through, down to the
            // floor, while the queue stood still.
            const auto base = rtt_baseline(c);
            const std::uint32_t margin = base ? lines_of(c.policy, *base).clean - *base : 0;
            worse = !b.rtt_at_cut_ms || (report.rtt_ms && *report.rtt_ms > sat_add32(*b.rtt_at_cut_ms, margin));
        }
        if (worse && n < b.cap_kbps) {
            b = Brake{report.rtt_ms, n, b.silence_only && cause == BrakeCause::NoFeedback,
                      b.by_loss || cause == BrakeCause::Loss, BrakePhase::Engaged};
            event(BrakeEventKind::Tightened);
        } else {
            HLOG_DEBUG(kQualityTarget,
                       "brake not tightened: the report shows no less getting through, or no higher round trip, than "
                       "the last cut",
                       {"cause", brake_cause_name(cause)}, {"cap_kbps", b.cap_kbps}, {"target_kbps", n},
                       opt_field("rtt_ms", report.rtt_ms), opt_field("rtt_at_cut_ms", b.rtt_at_cut_ms));
            if (cause == BrakeCause::Loss || cause == BrakeCause::Rtt) {
                b.by_loss = b.by_loss || cause == BrakeCause::Loss;
                b.silence_only = false;
            }
        }
    }
    if (cause == BrakeCause::NoFeedback) {
        if (r.outage.kind != OutageState::Kind::InProgress) {
            HLOG_DEBUG(kQualityTarget,
                       "outage: the receiver is silent while we send; the budget is cut, the capacity evidence is "
                       "kept, and the rung is held",
                       {"capacity_kbps", c.evidence.capacity_kbps}, {"informative_kbps", c.evidence.informative_kbps},
                       {"sent_kbps", avg.sent});
            hold_brake_as_silence(c, "outage");
        }
        r.outage = OutageState{OutageState::Kind::InProgress, {}};
        return;
    }
    if (r.brake) {
        c.evidence.informative_kbps = std::min(c.evidence.informative_kbps, r.brake->cap_kbps);
        c.evidence.capacity_kbps = std::min(c.evidence.capacity_kbps, r.brake->cap_kbps);
    }
    if (r.outage.kind != OutageState::Kind::None) {
        HLOG_DEBUG(kQualityTarget, "outage over without a re-anchor: the receiver reports the link congested since it came back",
                   {"cause", brake_cause_name(cause)}, {"loss_pct", static_cast<double>(report.loss) * 100.0},
                   opt_field("rtt_ms", report.rtt_ms));
    }
    r.outage = OutageState{};
}

void silence_path(QualityController& c, const ReceiverReport& report, const Averages& avg) {
    auto& r = c.receiver;
    const auto& p = c.policy;
    const std::uint64_t m = std::min(avg.produced, avg.sent);
    std::string_view by;
    if (r.feedback_seen) {
        if (avg.sent >= p.loaded_floor_kbps) {
            by = "egress";
        } else if (m >= p.silence_media_floor_kbps && m * 100 >= std::uint64_t{avg.budget} * p.silence_media_share_pct) {
            by = "media-share";
        }
    }
    if (by.empty()) {
        if (r.silent_intervals != 0) {
            HLOG_DEBUG(kQualityTarget,
                       "silence count reset: we are no longer sending enough for silence to mean anything",
                       {"run", r.silent_intervals}, {"sent_kbps", avg.sent}, {"produced_kbps", avg.produced},
                       {"budget_kbps", avg.budget}, {"media_floor_kbps", p.silence_media_floor_kbps},
                       {"media_share_pct", p.silence_media_share_pct});
        } else if (r.feedback_seen && avg.sent != 0) {
            HLOG_TRACE(kQualityTarget, "an interval without a receiver report, not counted as silence",
                       {"sent_kbps", avg.sent}, {"produced_kbps", avg.produced}, {"budget_kbps", avg.budget});
        }
        r.silent_intervals = 0;
        r.silence_evidence_noted = false;
        return;
    }
    if (r.silent_intervals != UINT32_MAX) ++r.silent_intervals;
    r.pending_kbps = 0;
    r.open_kbps = 0;
    HLOG_DEBUG(kQualityTarget,
               "no receiver report for an interval while sending: feedback is stale — no climb, no loaded "
               "confirmation, no capacity sample until one arrives",
               {"run", r.silent_intervals}, {"cut_every", p.brake_stale_reports}, {"sent_kbps", avg.sent},
               {"produced_kbps", avg.produced}, {"budget_kbps", avg.budget}, {"by", by},
               {"silent_ms", r.silent_for.ms()});
    if (c.page.page_hidden) {
        if (!r.page_asleep_logged) {
            r.page_asleep_logged = true;
            HLOG_DEBUG(kQualityTarget,
                       "receiver silent while the viewer's page is hidden: read as the page asleep, not the network — "
                       "no silence brake, no outage, no drain evidence, and the capacity evidence does not decay while "
                       "it lasts",
                       {"run", r.silent_intervals}, {"silent_ms", r.silent_for.ms()}, {"sent_kbps", avg.sent},
                       {"budget_kbps", avg.budget}, {"capacity_kbps", c.evidence.capacity_kbps},
                       {"brake", brake_word(c)});
        }
        return;
    }
    if (r.silent_intervals >= p.brake_stale_reports && !r.silence_evidence_noted) {
        r.silence_evidence_noted = true;
        if (r.drain_evidence_count != UINT32_MAX) ++r.drain_evidence_count;
        r.by_silence = true;
        HLOG_DEBUG(kQualityTarget,
                   "drain evidence: the receiver is silent while we send (on its own this is an outage's, not a "
                   "stall's)",
                   {"evidence", r.drain_evidence_count}, {"needed", p.drain_evidence}, {"with_report", r.with_report},
                   opt_field("last_rtt_ms", r.last_rtt_ms), {"line_ms", p.drain_enter_rtt_ms}, {"sent_kbps", avg.sent});
        if (r.drain_evidence_count >= p.drain_evidence && r.with_report) {
            const std::uint32_t rtt = r.last_rtt_ms.value_or(p.drain_enter_rtt_ms);
            if (!drain_entry_vetoed(c, rtt, "silence")) {
                enter_drain(c, rtt, p.drain_enter_rtt_ms, true, avg.sent, avg.budget);
                return;
            }
        }
    }
    if (r.silent_intervals % p.brake_stale_reports == 0) {
        cut(c, report, cut_target(static_cast<double>(avg.sent) * p.brake_stale_backoff), BrakeCause::NoFeedback, avg);
    }
}

// The path-step watch; the sample was just written to the ring.
void path_step_watch(QualityController& c, std::uint32_t rtt, float loss) {
    auto& r = c.receiver;
    const auto& p = c.policy;
    const std::uint32_t base = *r.rtt_window.least();
    const Lines lines = lines_of(p, base);
    auto& run = r.path_step_run;
    // A lossy radio link loses its share in every report; that loss is the
    // path's own and says nothing of a queue. A run ends on loss that would
    // cut the brake, and is accepted once its loss is the path's own: a
    // longer path on such a link (a move to Wi-Fi or mobile) was otherwise
    // never recognised, and the baseline from before it held the brake on
    // and walked the ladder down while the round trip lay flat.
    const float excess = loss - path_own_loss(c);
    if (!(rtt > lines.clean && excess < p.brake_loss)) {
        if (run.count != 0) {
            HLOG_TRACE(kQualityTarget, "path-step watch: run ended (back inside the clean margin, or lossy)",
                       {"rtt_ms", rtt}, {"base_ms", base}, {"loss_pct", static_cast<double>(loss) * 100.0},
                       {"run", run.count});
        }
        run.count = 0;
        r.path_step_refusal_logged = false;
        return;
    }
    run.push(rtt);
    if (run.count < 3) return;
    const std::uint32_t m = *std::min_element(run.samples.begin(), run.samples.begin() + run.count);
    const std::uint32_t band = std::max(sat_mul32(m, p.path_step_flat_pct) / 100, p.path_step_flat_ms);
    std::uint32_t in_band[4];
    std::size_t n = 0;
    for (std::size_t i = 0; i < run.count; ++i) {
        if (run.samples[i] - m <= band) in_band[n++] = run.samples[i];
    }
    const auto window_text = [&] {
        std::string s;
        for (std::size_t i = 0; i < run.count; ++i) {
            if (i != 0) s += ',';
            s += std::to_string(run.samples[i]);
        }
        return s;
    };
    std::string_view refused;
    if (n < 3) {
        refused = "spread";
    } else {
        const std::uint32_t first = in_band[0], last = in_band[n - 1];
        const std::uint32_t spread = first > last ? first - last : last - first;
        const std::uint32_t drift = (m > base ? m - base : 0) / p.path_step_drift_div;
        if (spread > std::max(drift, band / 2)) {
            refused = "trend";
        } else if (m > p.path_step_max_ms) {
            refused = "too-long";
        } else if (c.ladder.late_ms > 75.0f) {
            refused = "local-queue";
        } else if (excess >= p.brake_clear_loss) {
            refused = "lossy";
        }
    }
    r.path_step_waits_on_loss = refused == "lossy";
    if (!refused.empty()) {
        if (!r.path_step_refusal_logged) {
            r.path_step_refusal_logged = true;
            HLOG_DEBUG(kQualityTarget,
                       fmt::format("round trip past the baseline for {} reports, not read as a longer path: "
                                   "spread/trend means a queue building or draining, too-long a stalled bottleneck, "
                                   "local-queue our own backlog, lossy loss over what the path is known to lose",
                                   run.count),
                       {"refused", refused}, {"window_ms", window_text()}, {"base_ms", base},
                       {"late_ms", static_cast<double>(c.ladder.late_ms)});
        } else {
            HLOG_TRACE(kQualityTarget, "path-step watch", {"refused", refused}, {"window_ms", window_text()},
                       {"base_ms", base});
        }
        return;
    }
    HLOG_DEBUG(kQualityTarget,
               "path step: the round trip stepped up and lies flat with no loss and no queue of ours, which is a "
               "longer path, not a queue — the baseline moves to it",
               {"from_ms", base}, {"to_ms", m}, {"window_ms", window_text()},
               {"late_ms", static_cast<double>(c.ladder.late_ms)}, {"brake", brake_word(c)});
    r.rtt_window.replace(run.samples.data(), run.count);
    r.inflated_run = 0;
    run.count = 0;
    r.path_step_refusal_logged = false;
    c.ladder.rtt_alone_logged = false;
    r.clean_for = TickClock::none();
    r.no_path_queue_for = TickClock::none();
    if (r.brake) {
        if (r.brake->by_loss) {
            HLOG_DEBUG(kQualityTarget,
                       "path step: the brake also cut on loss, which a longer path does not explain; it stays the "
                       "receiver's word and releases by the ordinary rules",
                       {"cap_kbps", r.brake->cap_kbps});
            r.brake->rtt_at_cut_ms.reset();
        } else {
            const std::uint32_t lift = sat_mul32(c.ladder.live_estimate_kbps, p.spend_pct) / 100;
            hold_brake_as_silence(c, "path_step");
            if (r.brake->cap_kbps < lift) {
                HLOG_DEBUG(kQualityTarget,
                           "path step: the round-trip brake was cutting against the path; lifted to the budget the "
                           "live estimate allows, and it releases from there",
                           {"from_kbps", r.brake->cap_kbps}, {"to_kbps", lift},
                           {"estimate_kbps", c.ladder.live_estimate_kbps});
                r.brake->cap_kbps = lift;
            }
        }
    }
}

void report_path(QualityController& c, const ReceiverReport& report, const Averages& avg) {
    auto& r = c.receiver;
    const auto& p = c.policy;
    // 4. Feedback.
    r.feedback_seen = true;
    if (r.silent_intervals != 0) {
        HLOG_DEBUG(kQualityTarget, "receiver report after a silence: feedback is live again",
                   {"empty_intervals", r.silent_intervals}, {"silent_ms", r.silent_for.ms()},
                   opt_field("rtt_ms", report.rtt_ms), {"loss_pct", static_cast<double>(report.loss) * 100.0});
    }
    r.silent_intervals = 0;
    r.silence_evidence_noted = false;
    r.page_asleep_logged = false;
    c.ladder.silent_climb_logged = false;

    // 5. A report right after a background hold.
    if (!r.hold_wake_left.is_zero()) {
        if ((report.rtt_ms && *report.rtt_ms >= p.drain_enter_rtt_ms) || report.loss >= p.hold_wake_loss) {
            r.silent_for = TickClock::zero();
            HLOG_DEBUG(kQualityTarget,
                       "receiver report right after a background hold with a round trip past the drain line or most "
                       "of the interval lost: the woken page's word about the time it slept, not the path — read as "
                       "the receiver being back and nothing else (no drain evidence, no loss or round-trip sample, no "
                       "brake verdict)",
                       opt_field("rtt_ms", report.rtt_ms), {"line_ms", p.drain_enter_rtt_ms},
                       {"loss_pct", static_cast<double>(report.loss) * 100.0},
                       {"loss_line_pct", static_cast<double>(p.hold_wake_loss) * 100.0},
                       {"window_left_ms", r.hold_wake_left.ms()}, opt_field("rtt_base_ms", rtt_baseline(c)),
                       {"brake", brake_word(c)});
            return;
        }
        HLOG_DEBUG(kQualityTarget,
                   "receiver report after a background hold under the drain line and the loss line: its reports are "
                   "about the path again",
                   opt_field("rtt_ms", report.rtt_ms), {"line_ms", p.drain_enter_rtt_ms},
                   {"loss_pct", static_cast<double>(report.loss) * 100.0}, {"window_left_ms", r.hold_wake_left.ms()});
        r.hold_wake_left = TickClock::zero();
    }

    // 6. The drain reference and drain evidence by report.
    if (r.drain_evidence_count == 0 && r.rtt_window.count() >= p.rtt_base_min_reports) {
        const auto base = rtt_baseline(c);
        if (r.drain_ref_ms != base) {
            HLOG_TRACE(kQualityTarget, "drain reference follows the round-trip baseline",
                       opt_field("from_ms", r.drain_ref_ms), opt_field("to_ms", base));
        }
        r.drain_ref_ms = base;
    }
    if (report.rtt_ms) {
        if (*report.rtt_ms < p.drain_enter_rtt_ms) {
            if (r.drain_evidence_count != 0) {
                HLOG_DEBUG(kQualityTarget, "drain evidence cleared: a report under the line says the path is carrying what we send",
                           {"rtt_ms", *report.rtt_ms}, {"line_ms", p.drain_enter_rtt_ms},
                           opt_field("ref_ms", r.drain_ref_ms), {"evidence", r.drain_evidence_count});
            }
            r.drain_evidence_count = 0;
            r.with_report = false;
            r.by_silence = false;
        } else {
            if (r.drain_evidence_count != UINT32_MAX) ++r.drain_evidence_count;
            r.with_report = true;
            HLOG_DEBUG(kQualityTarget, "drain evidence: a report with the round trip past the line — the path is holding what we send",
                       {"rtt_ms", *report.rtt_ms}, {"line_ms", p.drain_enter_rtt_ms}, opt_field("ref_ms", r.drain_ref_ms),
                       {"evidence", r.drain_evidence_count}, {"needed", p.drain_evidence}, {"silence", r.by_silence},
                       {"sent_kbps", avg.sent});
            if (r.drain_evidence_count >= p.drain_evidence && !drain_entry_vetoed(c, *report.rtt_ms, "report")) {
                enter_drain(c, *report.rtt_ms, p.drain_enter_rtt_ms, r.by_silence, avg.sent, avg.budget);
                note_real_loss(c, report);
                return;
            }
        }
    }

    // 7. Outage over, real loss, startup evidence, samples.
    ReceiverReport heard = report;
    if (r.outage.kind == OutageState::Kind::InProgress) {
        r.outage = OutageState{OutageState::Kind::Recovering, TickClock::zero()};
        HLOG_DEBUG(kQualityTarget,
                   "the receiver reports again after an outage: a re-anchor is considered once the path has been "
                   "clean this long",
                   {"silent_ms", r.silent_for.ms()}, opt_field("rtt_ms", report.rtt_ms),
                   {"loss_pct", static_cast<double>(report.loss) * 100.0}, {"confirm_ms", p.clean_rtt_for_ms});
        reset_rtt_baseline(c, "outage", PathAfterReset::Same);
        // This report's interval holds the outage: its loss is the packets
        // the blackout took, not the path's nor our sending's. Read as real
        // loss it cut the brake (the estimator's own cut for those packets
        // confirming it) and refused the re-anchor that brings the
        // estimate back, which then stood at a tenth of the path for the
        // rest of the session.
        heard.loss = 0;
    }
    note_real_loss(c, heard);
    const float loss = clamp_loss(heard.loss);
    if (c.evidence.media_flowing && !c.startup.startup_done) {
        std::optional<std::string_view> word;
        if (report.rtt_ms && r.startup_rtt_min_ms) {
            const std::uint32_t min = *r.startup_rtt_min_ms;
            const std::uint32_t line = std::max(sat_mul32(min, p.rtt_inflation), sat_add32(min, p.rtt_margin_ms));
            if (loss >= p.brake_clear_loss) {
                word = "loss";
            } else if (*report.rtt_ms >= line) {
                word = "rtt";
            }
        } else if (loss >= p.brake_clear_loss) {
            word = "loss";
        }
        if (word && !c.startup.startup_evidence) {
            c.startup.startup_evidence = std::string(*word);
            HLOG_DEBUG(kQualityTarget, "startup window: the receiver reports the link congested", {"evidence", *word},
                       opt_field("rtt_ms", report.rtt_ms), opt_field("rtt_min_ms", r.startup_rtt_min_ms),
                       {"loss_pct", static_cast<double>(report.loss) * 100.0});
        }
        if (report.rtt_ms) r.startup_rtt_min_ms = std::min(r.startup_rtt_min_ms.value_or(UINT32_MAX), *report.rtt_ms);
    }
    if (report.rtt_ms) {
        r.rtt_window.push(*report.rtt_ms);
        if (r.rtt_window.count() >= p.rtt_base_min_reports) {
            path_step_watch(c, *report.rtt_ms, loss);
        } else {
            r.path_step_run.count = 0;
        }
    }

    // 8. The clean margin, the queue line and egress bursts.
    r.rtt_base_ms = rtt_baseline(c);
    bool clean_for_egress = false;
    if (report.rtt_ms && r.rtt_base_ms) {
        const Lines lines = lines_of(p, *r.rtt_base_ms);
        const std::uint32_t rtt = *report.rtt_ms;
        if (rtt > lines.clean) r.clean_for = TickClock::zero();
        if (rtt >= lines.queue) {
            if (r.no_path_queue_for.at_least_ms(p.clean_rtt_for_ms)) {
                HLOG_DEBUG(kQualityTarget,
                           "receiver reports a queue on the path (the brake's inflation line): our own queue counts as "
                           "the network's again",
                           {"rtt_ms", rtt}, {"base_ms", *r.rtt_base_ms}, {"line_ms", lines.queue});
            }
            r.no_path_queue_for = TickClock::zero();
        }
        clean_for_egress = loss < p.brake_clear_loss && rtt <= lines.clean;
    }
    if (clean_for_egress) {
        c.evidence.carried_egress_kbps = r.open_kbps;
        r.open_kbps = r.pending_kbps;
        r.pending_kbps = 0;
    } else {
        c.evidence.carried_egress_kbps = 0;
        if (r.open_kbps != 0 || r.pending_kbps != 0) {
            HLOG_TRACE(kQualityTarget, "egress bursts not confirmed as carried: the report is not clean",
                       {"pending_kbps", r.pending_kbps}, {"open_kbps", r.open_kbps}, opt_field("rtt_ms", report.rtt_ms),
                       opt_field("rtt_base_ms", r.rtt_base_ms), {"loss_pct", static_cast<double>(report.loss) * 100.0});
        }
        r.open_kbps = 0;
        r.pending_kbps = 0;
    }

    // 9. The brake's verdict.
    bool clean_by_rtt = true;
    if (report.rtt_ms && r.rtt_base_ms) {
        const std::uint32_t base = *r.rtt_base_ms;
        const std::uint32_t rtt = *report.rtt_ms;
        const std::uint64_t product = std::uint64_t{base} * p.rtt_inflation;
        if (product > UINT32_MAX) {
            clean_by_rtt = rtt < base + (UINT32_MAX - base) / 2;
            r.inflated_run = rtt == UINT32_MAX ? sat_add32(r.inflated_run, 1) : 0;
        } else {
            const std::uint32_t inflation = lines_of(p, base).inflation;
            clean_by_rtt = rtt < base + (inflation - base) / 2;
            r.inflated_run = rtt >= inflation ? sat_add32(r.inflated_run, 1) : 0;
        }
    } else {
        r.inflated_run = 0;
    }
    const std::uint32_t delivered = std::max(r.prev_interval_sent_kbps, r.interval_sent_kbps);
    const std::uint32_t target = cut_target((1.0 - static_cast<double>(loss)) * delivered * p.brake_backoff);
    // The brake answers loss our sending causes. A path that drops a share
    // of every rate (a lossy radio link) shows it in every report, in
    // intervals of a few dozen packets often twice over: read as
    // congestion, each such report cut the cap to what got through and no
    // report was ever clean, so the budget ratcheted down to its floor
    // while the estimate held. Loss over the path's own is what counts.
    const float own = path_own_loss(c);
    const float excess = std::max(0.0f, loss - own);
    // On a busy screen an interval is a few frames of many packets each, so
    // one report of a path's steady loss reads two to ten times that loss
    // now and then: each such report cut the cap, and the ladder walked
    // down to its floor while the estimate stood at several times the
    // budget. A loss cut takes loss over the path's own in two reports in a
    // row, or in one the transport's feedback already confirms (a capacity
    // drop takes the estimate under what we send within the interval).
    const float cut_line = loss_line_over_noise(p.brake_loss, own, report.packets);
    const bool sustained = sustained_loss(c, excess, cut_line);
    // A report that cuts tells of our sending, not of the path's own loss.
    if (!sustained) r.loss_window.push(loss, delivered);
    r.last_excess_loss = excess;
    if (own > 0 && (loss >= p.brake_loss) != (excess >= cut_line)) {
        HLOG_DEBUG(kQualityTarget,
                   "report's loss within the path's own: the path loses this much whatever we send, so it does not "
                   "cut the brake",
                   {"loss_pct", static_cast<double>(loss) * 100.0}, {"own_pct", static_cast<double>(own) * 100.0},
                   {"cut_pct", static_cast<double>(cut_line) * 100.0});
    } else if (excess >= cut_line && !sustained) {
        HLOG_DEBUG(kQualityTarget,
                   "report's loss over the path's own in one report alone, with the estimate over what we sent: "
                   "read as a noisy report of the path's loss, it does not cut the brake unless the next one "
                   "confirms it",
                   {"loss_pct", static_cast<double>(loss) * 100.0}, {"own_pct", static_cast<double>(own) * 100.0},
                   {"estimate_kbps", c.ladder.live_estimate_kbps}, {"delivered_kbps", delivered});
    }
    if (sustained) {
        cut(c, report, target, BrakeCause::Loss, avg);
    } else if (r.inflated_run >= p.brake_rtt_reports) {
        cut(c, report, target, BrakeCause::Rtt, avg);
    } else if (r.brake) {
        Brake& b = *r.brake;
        if (excess < p.brake_clear_loss && clean_by_rtt) {
            if (b.phase != BrakePhase::Releasing) {
                HLOG_DEBUG(kQualityTarget, "brake releasing: the report is clean; the ceiling grows back",
                           {"cap_kbps", b.cap_kbps}, {"loss_pct", static_cast<double>(report.loss) * 100.0},
                           opt_field("rtt_ms", report.rtt_ms));
            }
            b.phase = BrakePhase::Releasing;
        } else {
            if (b.phase != BrakePhase::Holding) {
                HLOG_DEBUG(kQualityTarget, "brake holding: the report is neither clean nor bad enough to cut again",
                           {"cap_kbps", b.cap_kbps}, {"loss_pct", static_cast<double>(report.loss) * 100.0},
                           opt_field("rtt_ms", report.rtt_ms));
            }
            b.phase = BrakePhase::Holding;
        }
    }
}

}  // namespace

std::string_view brake_phase_word(BrakePhase p) {
    switch (p) {
        case BrakePhase::Engaged: return "engaged";
        case BrakePhase::Holding: return "holding";
        case BrakePhase::Releasing: break;
    }
    return "releasing";
}

std::string_view brake_phase_name(BrakePhase p) {
    switch (p) {
        case BrakePhase::Engaged: return "Engaged";
        case BrakePhase::Holding: return "Holding";
        case BrakePhase::Releasing: break;
    }
    return "Releasing";
}

std::string_view brake_cause_name(BrakeCause c) {
    switch (c) {
        case BrakeCause::Loss: return "loss";
        case BrakeCause::Rtt: return "rtt";
        case BrakeCause::NoFeedback: return "no-feedback";
        case BrakeCause::Clear: return "clear";
        case BrakeCause::Drain: return "drain";
        case BrakeCause::Resumed: break;
    }
    return "resumed";
}

std::optional<std::uint32_t> rtt_baseline(const QualityController& c) {
    if (c.receiver.rtt_window.count() < c.policy.rtt_base_min_reports) return std::nullopt;
    return c.receiver.rtt_window.least();
}

void advance_receiver_clocks(QualityController& c) {
    auto& r = c.receiver;
    r.since_real_loss.advance();
    r.silent_for.advance();
    r.clean_for.advance();
    r.no_path_queue_for.advance();
    r.hold_wake_left.count_down();
    if (r.outage.kind == OutageState::Kind::Recovering) r.outage.back_for.advance();
}

void on_receiver_report(QualityController& c, const ReceiverReport& report) {
    const Averages avg = take_interval_averages(c.receiver);
    if (c.drain.in_drain) {
        drain_report_checks(c, report);
        return;
    }
    if (report.fresh) {
        report_path(c, report, avg);
    } else {
        silence_path(c, report, avg);
    }
}

void note_real_loss(QualityController& c, const ReceiverReport& report) {
    auto& r = c.receiver;
    const auto& p = c.policy;
    const float loss = report.fresh ? clamp_loss(report.loss) : 0.0f;
    r.last_rtt_ms = report.rtt_ms;
    r.last_loss_pct = loss;
    r.silent_for = TickClock::zero();
    // Loss the path shows whatever we send says nothing of our sending, nor
    // does one noisy report of it.
    const float own = path_own_loss(c);
    const float excess = loss - own;
    const float line = loss_line_over_noise(p.brake_clear_loss, own, report.fresh ? report.packets : 0);
    if (sustained_loss(c, excess, line)) {
        if (r.since_real_loss.at_least_ms(p.real_loss_memory_ms)) {
            HLOG_DEBUG(kQualityTarget,
                       fmt::format("receiver reports real loss: re-anchors refused for the next {} s",
                                   p.real_loss_memory_ms / 1000),
                       {"loss_pct", static_cast<double>(loss) * 100.0}, opt_field("rtt_ms", report.rtt_ms));
        }
        r.since_real_loss = TickClock::zero();
    }
}

float loss_line_over_noise(float line, float own, std::uint32_t packets) {
    if (own <= 0 || packets == 0) return line;
    // A quiet screen sends about fifteen packets a second, and on a path
    // that loses 5 % of them a report with two or three lost is common:
    // each cut the brake and marked real loss, and with the estimate an
    // outage left under what we send confirming every one, the mark never
    // lapsed and the re-anchor that brings the estimate back was refused
    // for good. Within three standard deviations of the path's own loss on
    // the report's packets, the excess is the path's noise.
    const float noise = 3.0f * std::sqrt(own * (1.0f - own) / static_cast<float>(packets));
    return std::max(line, noise);
}

bool sustained_loss(const QualityController& c, float excess, float line) {
    const auto& r = c.receiver;
    if (excess < line) return false;
    if (r.last_excess_loss >= line) return true;
    const std::uint32_t delivered = std::max(r.prev_interval_sent_kbps, r.interval_sent_kbps);
    const std::uint32_t estimate = c.ladder.live_estimate_kbps;
    return c.evidence.estimate_measured && estimate > 0 && estimate < delivered;
}

float LossRing::mean() const {
    double lost = 0, sent = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        lost += static_cast<double>(samples_[i].loss) * samples_[i].weight;
        sent += samples_[i].weight;
    }
    return sent > 0 ? static_cast<float>(lost / sent) : 0.0f;
}

float path_own_loss(const QualityController& c) {
    const auto& ring = c.receiver.loss_window;
    if (ring.count() < LossRing::kEnough) return 0;
    return std::min(ring.mean(), c.policy.brake_loss);
}

void reset_rtt_baseline(QualityController& c, std::string_view why, PathAfterReset path) {
    auto& r = c.receiver;
    HLOG_DEBUG(kQualityTarget,
               "round-trip baseline reset: the path changed, so the least round trip seen on the old one is not this "
               "path's; the next reports set it again",
               {"why", why}, opt_field("was_ms", rtt_baseline(c)), {"samples", r.rtt_window.count()},
               {"inflated_run", r.inflated_run}, opt_field("last_rtt_ms", r.last_rtt_ms));
    r.inflated_run = 0;
    r.path_step_run.count = 0;
    r.path_step_refusal_logged = false;
    c.ladder.rtt_alone_logged = false;
    r.rtt_window.clear();
    r.rtt_base_ms.reset();
    // What the path loses whatever we send goes only with the path: after a
    // blackout on the same path, the loss ring started empty, so every
    // report of the path's own loss marked real loss until five had come
    // in; the silence brake was then kept at half of what a quiet screen
    // sends instead of being lifted to the estimate, and released from
    // there at 15 % a second.
    if (path == PathAfterReset::New) {
        r.loss_window.clear();
        r.last_excess_loss = 0;
    }
    restart_viewer_delivery(c, why);
    r.clean_for = TickClock::none();
    r.no_path_queue_for = TickClock::none();
    if (r.brake) r.brake->rtt_at_cut_ms.reset();
}

void hold_brake_as_silence(QualityController& c, std::string_view why) {
    auto& b = c.receiver.brake;
    if (!b) return;
    if (!b->silence_only) {
        HLOG_DEBUG(kQualityTarget,
                   "brake held as silence from here: what the receiver said about the old path is not evidence about "
                   "this one — the budget stays cut, but the brake no longer sheds rungs or refuses a re-anchor",
                   {"why", why}, {"cap_kbps", b->cap_kbps}, {"phase", brake_phase_name(b->phase)},
                   {"by_loss", b->by_loss});
        b->silence_only = true;
    }
    b->rtt_at_cut_ms.reset();
}

void grow_releasing_brake(QualityController& c) {
    auto& r = c.receiver;
    if (!r.brake || r.brake->phase != BrakePhase::Releasing) return;
    const std::uint32_t old = r.brake->cap_kbps;
    const double grown = static_cast<double>(old) * std::pow(c.policy.brake_release_per_sec, 0.2);
    const std::uint32_t cap = std::max(saturated_kbps(grown), old == UINT32_MAX ? old : old + 1);
    const std::uint32_t budget = rung_budget(c);
    if (cap >= budget) {
        r.brake.reset();
        r.brake_event = BrakeEvent{BrakeEventKind::Released, false, 0, std::nullopt, rtt_baseline(c),
                                   std::min(budget, old),    budget, BrakeCause::Clear};
        return;
    }
    r.brake->cap_kbps = cap;
}

}  // namespace halvern::core::quality
