/*
 * Runs one tick of the quality decision and derives from the controller's state the figures others
 * read: rungs, the encoder budget and the words that sum up the receiver. quality_tick first moves
 * the clocks and takes in the tick's samples and reports, then lets drain mode, the settle and the
 * startup rules end the tick early, and weighs the arms only when none of them did. The steps
 * share one QualityController and build on what earlier steps wrote, so their order matters. The
 * budget helpers only read it.
 */
#include "core/quality/quality/controller.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/quality/quality/pin.hpp"

namespace halvern::core::quality {
namespace {

std::vector<Rung> policy_ladder(const QualityPolicy& policy) {
    if (!policy.ladder.empty()) return policy.ladder;
    // A policy always carries a ladder; a default-made one gets the top of
    // the built-in ladder so that no read of a rung is out of bounds.
    return {builtin_quality_policy().ladder.front()};
}

void advance_log_clocks(LadderState& l) {
    for (LogClock* lc : {&l.trouble_log, &l.pacer_log, &l.idle_log, &l.encoder_hold_log, &l.arms_log}) {
        lc->age.advance();
    }
}

}  // namespace

// policy is declared before ladder_in_force, so the ladder is read from the member after p has
// been moved into it; swapping the two declarations would read an unset policy.
QualityController::QualityController(QualityPolicy p, std::size_t start_rung_index, QualityChoice q)
    : policy(std::move(p)), ladder_in_force(policy_ladder(policy)), choice(q) {
    // A start index past the end lands on the last rung. size() - 1 relies on policy_ladder giving
    // at least one rung; with an empty ladder it would wrap to a huge index.
    ladder.rung_index = std::min(start_rung_index, ladder_in_force.size() - 1);
}

std::size_t clamped_index(const QualityController& c, std::size_t index) {
    return std::min(index, c.ladder_in_force.size() - 1);
}

const Rung& rung_at(const QualityController& c, std::size_t index) { return c.ladder_in_force[clamped_index(c, index)]; }

const Rung& current_rung(const QualityController& c) { return rung_at(c, c.ladder.rung_index); }

std::string format_rung(const Rung& rung) { return fmt::format("{}p@{}", rung.max_h, rung.fps); }

std::string format_rung(const QualityController& c, std::optional<std::size_t> index) {
    if (!index || *index >= c.ladder_in_force.size()) return "-";
    return format_rung(c.ladder_in_force[*index]);
}

log::Field opt_field(std::string_view name, std::optional<std::uint32_t> v) {
    return v ? log::Field(name, *v) : log::Field(name, "-");
}

std::string format_opt(std::optional<float> v) { return v ? fmt::format("{:.1f}", *v) : std::string("-"); }
std::string fixed2(double v) { return fmt::format("{:.2f}", v); }
std::string fixed1(double v) { return fmt::format("{:.1f}", v); }

PriceInputs price_inputs(const QualityController& c) {
    PriceInputs in;
    in.source = c.source;
    in.ladder_in_force = c.ladder_in_force;
    in.rung_index = c.ladder.rung_index;
    in.choice = c.choice;
    in.media_flowing = c.evidence.media_flowing;
    in.estimate_kbps = c.ladder.live_estimate_kbps;
    in.informative_kbps = c.evidence.informative_kbps;
    in.capacity_kbps = c.evidence.capacity_kbps;
    in.best_estimate_kbps = c.evidence.best_estimate_kbps;
    in.recent_egress = c.evidence.recent_egress;
    in.collapse_hold = c.recovery.collapse_hold.has_value();
    in.budget_follows_estimate = c.recovery.budget_follows_estimate;
    in.spend = c.ladder.spend;
    in.produced_avg_kbps = c.ladder.produced_avg_kbps;
    in.qp = c.ladder.qp;
    in.probe_opening = c.probe.probe_opening;
    in.capacity_evidence_seen = c.probe.capacity_evidence_seen;
    in.capacity_peak_kbps = c.probe.capacity_peak_kbps;
    return in;
}

std::uint32_t rung_budget(const QualityController& c) { return rung_budget_kbps(c.policy, price_inputs(c)); }

bool brake_in_force(const QualityController& c) { return c.receiver.brake.has_value(); }
bool refused_by_receiver(const QualityController& c) {
    return c.receiver.brake.has_value() && !c.receiver.brake->silence_only;
}
std::string brake_word(const QualityController& c) {
    return c.receiver.brake ? std::string(brake_phase_word(c.receiver.brake->phase)) : std::string("-");
}

std::uint32_t pushed_back_budget_kbps(std::uint32_t base, std::optional<std::uint32_t> brake_cap, float queue_pressure,
                                      double pushback_depth) {
    if (brake_cap) base = std::max(kMinBudgetKbps, std::min(base, *brake_cap));
    // NaN would pass through clamp, so it counts as no pressure. With base 2000, cap 1600,
    // pressure 0.5 and depth 0.5, the factor is 0.75 and the budget 1200; kMinBudgetKbps is
    // applied again at the end because the push can go below it.
    const double pressure = std::isnan(queue_pressure) ? 0.0 : std::clamp(static_cast<double>(queue_pressure), 0.0, 1.0);
    const double pushed = std::floor((1.0 - pressure * pushback_depth) * base);
    return std::max(kMinBudgetKbps, saturated_kbps(pushed));
}

std::uint32_t encoder_budget_kbps(const QualityController& c) {
    const auto cap = c.receiver.brake ? std::optional(c.receiver.brake->cap_kbps) : std::nullopt;
    return pushed_back_budget_kbps(rung_budget(c), cap, c.ladder.queue_pressure, c.policy.pushback_depth);
}

std::uint32_t effective_budget_kbps(const QualityController& c) { return encoder_budget_kbps(c); }

namespace {

// The checks the three words share after the brake's row.
std::optional<std::string_view> shared_checks(const QualityController& c, bool trouble_word) {
    // The first check that fails names the word, so a recent loss hides a missing baseline. A
    // clock at none compares as the largest value: as since_real_loss it passes, as silent_for it
    // gives "no-report". Silence of exactly 3000 ms still passes.
    const auto& r = c.receiver;
    const auto& p = c.policy;
    if (r.since_real_loss.under_ms(p.real_loss_memory_ms)) return "loss";
    if (r.rtt_window.count() < p.rtt_base_min_reports) return "no-baseline";
    if (r.silent_for > TickClock::from_ms(3000)) return "no-report";
    const TickClock& rtt_clock = trouble_word ? r.clean_for : r.no_path_queue_for;
    if (rtt_clock.under_ms(p.clean_rtt_for_ms)) return "rtt";
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> receiver_trouble_word(const QualityController& c) {
    // A silence-only brake gives "no-report" while engaged and "brake" while holding; in another
    // phase it falls through to the shared checks, where receiver_word would still answer "brake".
    if (const auto& b = c.receiver.brake) {
        if (!b->silence_only) return "brake";
        if (b->phase == BrakePhase::Engaged) return "no-report";
        if (b->phase == BrakePhase::Holding) return "brake";
    }
    return shared_checks(c, true);
}

std::optional<std::string_view> link_evidence(const QualityController& c) {
    if (!c.evidence.media_flowing) return "cold";
    // Recent load is asked about before the brake, so a path loaded within down_after_ms reads
    // "measured" even with a brake in force.
    if (c.evidence.since_loaded <= TickClock::from_ms(c.policy.down_after_ms)) return "measured";
    if (c.receiver.brake) return "brake";
    return shared_checks(c, false);
}

std::optional<std::string_view> receiver_word(const QualityController& c) {
    if (c.receiver.brake) return "brake";
    return shared_checks(c, false);
}

std::optional<Rung> quality_tick(QualityController& c, const TickInput& in) {
    auto& l = c.ladder;
    // 1. The tick's own time.
    l.live_estimate_kbps = in.estimate_kbps;
    // The clock moves before the sample is stored, so the history and the viewer's report are
    // timed on the same tick. Emptying the slot keeps one sample from entering the history twice.
    c.tick_clock.advance();
    if (c.delivery_sample) {
        c.drain.push_history(c.tick_clock, *c.delivery_sample);
        c.delivery_sample.reset();
    }
    // 2 to 4. Media, the opening value, the per-tick accounting.
    note_media_flowing(c, in);
    note_opening_value(c, in);
    account_tick(c, in);
    // 5. The evidence clocks.
    advance_receiver_clocks(c);
    c.recovery.since_path_reprobe.advance();
    advance_log_clocks(l);
    // 6, 7. Feedback, the best estimate and the informative floor.
    judge_feedback_live(c, in);
    note_best_estimate(c, in);
    follow_informative_floor(c, in);
    // 8 to 10. The ladder's filters.
    feed_ladder_filters(c, in);
    forget_cpu_streak(c);
    l.qp_samples = l.qp_samples > UINT32_MAX - in.qp_frames ? UINT32_MAX : l.qp_samples + in.qp_frames;
    if (in.has_frame_stats) {
        // An eighth of the gap is closed per tick with frame stats: 30 followed by 38 gives 31.
        // The first reading is taken whole, so the average does not climb from zero.
        l.qp = l.qp ? *l.qp + (in.frame_qp - *l.qp) * 0.125f : in.frame_qp;
    }
    // 11, 12. The viewer's delivery and the receiver's word.
    viewer_delivery(c, in);
    // This runs before drain_checks, which relies on taken_this_tick to learn whether a viewer's
    // report came in on this very tick.
    if (in.report) on_receiver_report(c, *in.report);
    grow_releasing_brake(c);
    // 13. The drop check, with the new path's round trips beside it.
    check_estimate_drop(c, in);
    note_path_change_report(c, in);
    // 14. Drain mode.
    if (drain_checks(c, in)) {
        // A draining tick ends here with no move: capacity evidence, recovery, startup and the
        // arms do not run, while the probe target is still updated.
        evidence_while_draining(c);
        update_probe_target(c);
        return std::nullopt;
    }
    // 15, 16. Capacity evidence, recovery and re-anchoring.
    count_app_limited(c, in);
    raise_capacity_evidence(c, in);
    run_recovery(c, in);
    // 17, 18. The startup window and the probe target.
    startup_bookkeeping(c, in);
    update_probe_target(c);
    // 19. The settle after a move.
    if (run_settle(c, in)) return std::nullopt;
    // 20, 21. The startup decisions.
    if (startup_pending_jump(c, in) || startup_receiver_rule(c, in)) return current_rung(c);
    // 22, 23. The arms, the dwell and the moves.
    startup_slow_start_mask(c, in);
    const ArmsReading reading = raise_arms(c, in);
    if (run_dwell_and_moves(c, in, reading)) return current_rung(c);
    return std::nullopt;
}

}  // namespace halvern::core::quality
