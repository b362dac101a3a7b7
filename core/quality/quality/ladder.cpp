/*
 * Picks the rung of the ladder to encode at; index 0 is the top rung and a larger index is a lower
 * one. feed_ladder_filters averages the tick's queue, rates and encode time into c.ladder,
 * raise_arms weighs those averages against the receiver's reports and the estimate's evidence, and
 * run_dwell_and_moves banks time on the resulting ArmsReading and moves once enough is banked.
 * Both directions go through move_to, which wipes the averages and starts a settle that run_settle
 * counts down. The record of processor descents outlives a move, so a rung the processor has shed
 * repeatedly takes a longer dwell to win back.
 */
#include "core/quality/quality/ladder.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/quality/quality/controller.hpp"
#include "core/quality/quality/log_target.hpp"

namespace halvern::core::quality {
namespace {

// Exponential average: weight is the share of the gap closed by one sample. From 0 with a steady
// 150 and weight 0.04, the result passes 75 on the 17th sample.
float average(float old, float sample, float weight) { return old + (sample - old) * weight; }

// Multiplied as double, so a large picture cannot overflow an integer. Rungs that differ only in
// frame rate give the same count, which makes pixel ratios between them 1.
double pixels_of(const QualityController& c, std::size_t index) {
    const PictureSize p = fit_to_rung(c.source, rung_at(c, index).max_h);
    return static_cast<double>(p.width) * p.height;
}

// A silence-only brake does not count here, so it neither raises the braking arm nor blocks a
// climb, though its cap still lowers the believed bitrate in raise_arms.
bool brake_engaged(const QualityController& c) {
    const auto& b = c.receiver.brake;
    return b && b->phase == BrakePhase::Engaged && !b->silence_only;
}

// Gate for the arms that blame the network: growing, coarse, queue_late and throttled. It is shut
// during a collapse hold and for clean_collapse_hold_ms after a re-anchor triggered by a
// reopening. The cpu_bound, braking and climb arms do not ask it.
bool network_arms_allowed(const QualityController& c) {
    if (c.recovery.collapse_hold) return false;
    const auto& last = c.recovery.last_reanchor;
    return !(last && last->trigger == ReanchorTrigger::Reopen &&
             c.evidence.since_reanchor.under_ms(c.policy.clean_collapse_hold_ms));
}

// The line is a share of one frame's interval: at 30 fps the interval is 33.3 ms, so a share of
// 0.6 would put the line at 20 ms. With no frame rate there is no interval, and the answer is no.
bool cpu_bound_condition(const QualityController& c, const TickInput& in) {
    return in.fps > 0 && in.encode_ms > c.policy.encode_budget_share * 1000.0f / in.fps;
}

std::string run_text(const PathStepRun& run) {
    std::string s;
    for (std::size_t i = 0; i < run.count; ++i) {
        if (i != 0) s += ',';
        s += std::to_string(run.samples[i]);
    }
    return s;
}

// A run of one to three round trips that could still be a longer path, or
// a full one that is flat and waits only for its loss to be known as the
// path's own.
bool possible_longer_path(const QualityController& c) {
    // The samples count as flat when at most one lies more than the band above the smallest. With
    // 100, 104 and 190 ms, a 10 ms floor and 15 percent, the band is 15 ms, only 190 is outside
    // it, and the run still passes. One or two samples pass whatever their spread, since the
    // smallest is never above itself.
    const auto& run = c.receiver.path_step_run;
    if (run.count == 0 || (run.count > 3 && !c.receiver.path_step_waits_on_loss)) return false;
    const std::uint32_t m = *std::min_element(run.samples.begin(), run.samples.begin() + run.count);
    if (m > c.policy.path_step_max_ms) return false;
    // The product is taken in 64 bits and clipped before the division, so a huge sample cannot
    // wrap into a narrow band.
    const std::uint64_t pct = std::min<std::uint64_t>(std::uint64_t{m} * c.policy.path_step_flat_pct, UINT32_MAX) / 100;
    const std::uint64_t band = std::max<std::uint64_t>(c.policy.path_step_flat_ms, pct);
    std::size_t above = 0;
    for (std::size_t i = 0; i < run.count; ++i) {
        if (run.samples[i] - m > band) ++above;
    }
    return above <= 1;
}

// The round trip above which a path queue is assumed: the larger of the scaled and the padded
// baseline, capped at path_step_max_ms. With a factor of 2 and a margin of 50 ms, a 40 ms base
// gives 90 (the margin wins) and an 80 ms base gives 160 (the factor wins). In raise_arms the
// value is only logged.
std::optional<std::uint32_t> queue_line(const QualityController& c) {
    const auto base = rtt_baseline(c);
    if (!base) return std::nullopt;
    const auto& p = c.policy;
    const std::uint64_t infl = std::min<std::uint64_t>(std::uint64_t{*base} * p.rtt_inflation, UINT32_MAX);
    const std::uint64_t margin = std::min<std::uint64_t>(std::uint64_t{*base} + p.rtt_margin_ms, UINT32_MAX);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(p.path_step_max_ms, std::max(infl, margin)));
}

// An unknown encode time counts as room. That is the state right after a move, when restart_settle
// has cleared the average, so a missing measurement does not block a climb.
bool room_at(const QualityController& c, std::size_t index) {
    const auto r = encoder_room(c, index);
    return !r || r->projected_ms <= r->climb_line_ms;
}

// Doubles the ordinary climb dwell for each shed after the first: with up_after_ms at 5000, a
// streak of 2 gives 10000 and 3 gives 20000, up to cpu_climb_dwell_max_ms. The shift stops at 8 so
// that a long streak cannot push the bits out. The streak must be at least 1, because streak - 1
// is unsigned; both callers pass 2 or more.
std::uint32_t longer_dwell_ms(const QualityPolicy& p, std::uint32_t streak) {
    const std::uint64_t scaled = std::uint64_t{p.up_after_ms} << std::min<std::uint32_t>(streak - 1, 8);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(p.cpu_climb_dwell_max_ms, scaled));
}

}  // namespace

// A change goes out at Debug level only if down_after_ms has passed on this clock since the last
// such line; flapping in between drops to Trace. The function restarts the clock but does not
// advance it, and it restarts it even when Debug logging is off.
void debounced_line(const QualityController& c, LogClock& clock, std::string message,
                    std::initializer_list<log::Field> fields) {
    if (clock.age.at_least_ms(c.policy.down_after_ms)) {
        clock.age = TickClock::zero();
        if (log::enabled(log::Level::Debug, kQualityTarget)) {
            log::emit(log::Level::Debug, kQualityTarget, std::move(message), fields);
        }
    } else if (log::enabled(log::Level::Trace, kQualityTarget)) {
        log::emit(log::Level::Trace, kQualityTarget, std::move(message), fields);
    }
}

std::optional<EncoderRoom> encoder_room(const QualityController& c, std::size_t index) {
    const auto& l = c.ladder;
    const Rung& rung = rung_at(c, index);
    if (!l.encode_avg_ms || rung.fps == 0) return std::nullopt;
    const double current = std::max(1.0, pixels_of(c, l.rung_index));
    return EncoderRoom{static_cast<float>(*l.encode_avg_ms * pixels_of(c, index) / current),
                       c.policy.encode_climb_share * 1000.0f / static_cast<float>(rung.fps)};
}

// Anything a caller still needs from the old rung, such as its encode average or the climb target,
// must be read or copied before this call, because the restart erases it.
void move_to(QualityController& c, std::size_t index, std::string_view reason) {
    auto& l = c.ladder;
    l.rung_index = clamped_index(c, index);
    l.move_reason = std::string(reason);
    restart_settle(c);
}

// The dwells and averages describe the rung being left, so carrying them over would judge the new
// rung by the old one's queue and quantiser. cpu_streak, cpu_shed and cpu_held are deliberately
// left out of the reset: they have to survive moves for the longer climb dwell to work.
void restart_settle(QualityController& c) {
    auto& l = c.ladder;
    l.down_dwell = TickClock::zero();
    l.up_dwell = TickClock::zero();
    l.qp.reset();
    l.qp_samples = 0;
    l.late_ms = 0;
    l.late_with_settle_ms = 0;
    l.spend = 0;
    l.drop = 0;
    l.produced_avg_kbps = 0;
    reset_growth(l);
    l.encode_avg_ms.reset();
    // Clearing this latch lets the "longer dwell" line appear once again after every settle
    // restart.
    l.longer_dwell_logged = false;
    l.settle_left = TickClock::from_ms(c.policy.settle_after_move_ms);
    l.queue_peak_ms = 0;
    l.climb_target.reset();
}

// Keeps two queue averages side by side: late_with_settle_ms takes every sample outside a collapse
// hold, while late_ms also skips the settle, when a move's own keyframe fills the queue.
// raise_arms picks between them.
void feed_ladder_filters(QualityController& c, const TickInput& in) {
    auto& l = c.ladder;
    const float q = static_cast<float>(in.queue_age_ms);
    // Reaches 1.0 at 75 ms, the same queue age that raise_arms uses as its lateness line.
    l.queue_pressure = q / 75.0f;
    // A collapse hold freezes the queue and growth averages, so what happens during it is not
    // blamed on the rung afterwards. The spend, drop, produced and encode averages below keep
    // running.
    if (!c.recovery.collapse_hold) {
        l.late_with_settle_ms = average(l.late_with_settle_ms, q, 0.04f);
        l.growth_produced_kbps = average(l.growth_produced_kbps, static_cast<float>(in.produced_kbps), 0.125f);
        l.growth_egress_kbps = average(l.growth_egress_kbps, static_cast<float>(in.egress_kbps), 0.125f);
        // The floor of 120 kbps keeps a nearly idle stream from looking like growth: 60 produced
        // over 0 sent reads 0.5, not a division by zero. Above 1 means we produce more than
        // leaves.
        l.growth = l.growth_produced_kbps / std::max(l.growth_egress_kbps, 120.0f);
        if (l.settle_left.is_zero()) l.late_ms = average(l.late_ms, q, 0.04f);
    }
    if (!l.settle_left.is_zero()) l.queue_peak_ms = std::max(l.queue_peak_ms, in.queue_age_ms);
    l.produced_avg_kbps = average(l.produced_avg_kbps, static_cast<float>(in.produced_kbps), 0.125f);
    l.spend = average(l.spend, in.spend, 0.125f);
    l.drop = average(l.drop, in.drop, 0.125f);
    // The first sample is taken whole rather than averaged up from zero, which would make the
    // encoder look fast after each move. A tick without an encode time leaves the average alone.
    if (in.encode_ms > 0) l.encode_avg_ms = l.encode_avg_ms ? average(*l.encode_avg_ms, in.encode_ms, 0.125f) : in.encode_ms;
}

void forget_cpu_streak(QualityController& c) {
    auto& l = c.ladder;
    // Time counts only at the shed rung or above it, that is at an index no larger than cpu_shed.
    // Below it the clock pauses without being cleared: with rung 1 shed, ticks at rung 2 add
    // nothing and ticks at 1 or 0 resume the count. A new processor descent sets it back to zero.
    if (!l.cpu_shed || l.rung_index > *l.cpu_shed) return;
    l.cpu_held.advance();
    if (!l.cpu_held.at_least_ms(c.policy.cpu_streak_forget_ms)) return;
    HLOG_DEBUG(kQualityTarget,
               "cpu_bound streak forgotten: the processor has held the rung it last shed; climbs need the ordinary "
               "dwell again",
               {"streak", l.cpu_streak}, {"rung", format_rung(c, l.rung_index)}, {"held_ms", l.cpu_held.ms()},
               {"encode_avg_ms", format_opt(l.encode_avg_ms)});
    l.cpu_streak = 0;
    l.cpu_shed.reset();
    l.cpu_held = TickClock::zero();
}

// Returns true for each tick that began inside the settle, including the one on which it runs out;
// the next call is the first to return false.
bool run_settle(QualityController& c, const TickInput& in) {
    auto& l = c.ladder;
    if (l.settle_left.is_zero()) return false;
    l.settle_left.count_down();
    if (l.settle_left.is_zero()) {
        HLOG_DEBUG(kQualityTarget,
                   "settle over: the move's own keyframe is behind it, and the queue filter starts judging this rung "
                   "from here",
                   {"rung", format_rung(c, l.rung_index)}, {"queue_peak_ms", l.queue_peak_ms},
                   {"queue_age_ms", in.queue_age_ms}, {"estimate_kbps", in.estimate_kbps});
        // Cleared only after the line above has reported it, so the next settle measures its own
        // peak.
        l.queue_peak_ms = 0;
    }
    return true;
}

// Works out which arms are raised and which rung a climb could aim at. It changes no rung and no
// dwell; what it writes to c.ladder are flags that make each log line appear on a change.
// run_dwell_and_moves acts on the result.
ArmsReading raise_arms(QualityController& c, const TickInput& in) {
    auto& l = c.ladder;
    const auto& p = c.policy;
    const auto& r = c.receiver;
    const auto& e = c.evidence;
    ArmsReading out;

    // 1. The queue filter.
    std::optional<std::string_view> trouble;
    // The first match names the trouble in the log, but any of the three has the same effect on
    // the reading below. A silence-only brake is passed over, so loss or round trip may still be
    // found.
    if (r.brake && !r.brake->silence_only) {
        trouble = "brake";
    } else if (r.since_real_loss.under_ms(p.real_loss_memory_ms)) {
        trouble = "loss";
    } else if (r.no_path_queue_for.under_ms(p.clean_rtt_for_ms)) {
        trouble = "rtt";
    }
    // With trouble reported, the queue a settle left behind counts against the rung. Without it
    // that queue is put down to the move's keyframe and left out.
    out.reading = trouble ? l.late_with_settle_ms : l.late_ms;
    if (trouble.has_value() != l.trouble) {
        l.trouble = trouble.has_value();
        debounced_line(c, l.trouble_log,
                       trouble ? "the receiver reports trouble: the queue filter reads the last settle's queue too, as "
                                 "evidence against the rung"
                               : "the receiver reports no trouble: the queue filter leaves the last settle out",
                       {{"trouble", trouble ? std::string(*trouble) : std::string("-")},
                        {"late_ms", fmt::format("{:.0f}", l.late_ms)},
                        {"late_with_settle_ms", fmt::format("{:.0f}", l.late_with_settle_ms)},
                        {"settling_ms", l.settle_left.ms()}, opt_field("rtt_ms", r.last_rtt_ms),
                        opt_field("rtt_base_ms", rtt_baseline(c)),
                        r.last_loss_pct ? log::Field("loss_pct", fixed2(*r.last_loss_pct * 100.0))
                                        : log::Field("loss_pct", "-")});
    }
    const auto evidence = link_evidence(c);
    if (evidence) out.evidence = std::string(*evidence);
    // The estimate counts as measured only if the path was loaded within the last down_after_ms.
    // coarse and throttled need this, so a quiet spell cannot push the rung down through them.
    out.measured = e.since_loaded <= TickClock::from_ms(p.down_after_ms);
    const bool allowed = network_arms_allowed(c);
    const bool flowing = e.media_flowing;

    // 2. The pacer-only mask.
    const bool pacer_only = allowed && !evidence &&
                            ((out.reading > 75.0f && flowing) || (l.growth > 1.0f && flowing && !l.slow_start));
    // Here the flag only drives the log line. The masking itself comes from the evidence term in
    // the growing and queue_late conditions below.
    if (pacer_only != l.pacer_only) {
        l.pacer_only = pacer_only;
        const auto line = queue_line(c);
        debounced_line(c, l.pacer_log,
                       pacer_only ? "our queue is our pacer's: the estimate has not been measured under load and the "
                                    "receiver sees no queue on the path — queue_late and growing bank nothing"
                                  : "pacer-only mask lifted: our queue counts as the network's again, or there is none",
                       {{"masking", pacer_only},
                        {"ended_by", pacer_only ? std::string("-") : std::string(evidence.value_or("queue"))},
                        {"queue_age_ms", in.queue_age_ms}, {"late_ms", fmt::format("{:.0f}", out.reading)},
                        {"growth", fixed2(l.growth)}, {"estimate_kbps", in.estimate_kbps},
                        {"capacity_kbps", e.evidence_kbps()}, {"since_loaded_ms", clock_text(e.since_loaded)},
                        opt_field("rtt_ms", r.last_rtt_ms), opt_field("rtt_base_ms", rtt_baseline(c)),
                        opt_field("queue_line_ms", line)});
    }

    // 3. The arms.
    LadderArms arms, masked;
    // Sorts a condition into two sets: arms holds those allowed to act, masked those that are true
    // but gated off. run_dwell_and_moves acts on the first and uses the second for its log line.
    const auto arm = [&](LadderArms::Arm a, bool raw, bool raised) {
        if (raised) {
            arms.raise(a);
        } else if (raw) {
            masked.raise(a);
        }
    };
    // Slow start silences growing, coarse and throttled, but not queue_late: a queue that is late
    // while link evidence exists counts even then.
    const bool slow = l.slow_start;
    const bool growing_raw = l.growth > 1.0f && flowing;
    arm(LadderArms::growing, growing_raw, growing_raw && allowed && !slow && evidence.has_value());
    // A coarse quantiser under a budget the rung's cap holds (a busy screen
    // on a link that affords more) prices the cap, not the link. The rungs
    // at the same frame rate have caps of about the same bits a pixel, so a
    // descent would lose pixels and gain no detail, and a climb the
    // quantiser forbade would be forbidden by the rung's own cap.
    out.held_by_rung_cap_kbps = rung_cap_holding_budget(p, price_inputs(c));
    // When the brake's cap is below the rung's own, the brake is what limits the budget, so a
    // coarse quantiser speaks for the link again. With a rung cap of 2500 and a brake at 1800, the
    // hold is dropped and coarse may be raised.
    if (out.held_by_rung_cap_kbps && r.brake && r.brake->cap_kbps < *out.held_by_rung_cap_kbps) {
        out.held_by_rung_cap_kbps.reset();
    }
    const bool cap_holds = out.held_by_rung_cap_kbps.has_value();
    const bool coarse_raw = out.measured && l.spend >= p.trying_share && l.qp_samples >= p.qp_min_samples && l.qp &&
                            *l.qp > p.qp_down;
    arm(LadderArms::coarse, coarse_raw, coarse_raw && allowed && !slow && !cap_holds);
    const bool late_raw = out.reading > 75.0f && flowing;
    arm(LadderArms::queue_late, late_raw, late_raw && allowed && evidence.has_value());
    // Raised without any network gate, so the processor can force a descent even in a collapse
    // hold or slow start. The same flag rules out a climb further down.
    const bool cpu = cpu_bound_condition(c, in);
    if (cpu) arms.raise(LadderArms::cpu_bound);
    const bool throttled_raw = out.measured && l.spend >= p.trying_share && l.drop > p.drop_share;
    arm(LadderArms::throttled, throttled_raw, throttled_raw && allowed && !slow);
    // An engaged brake lowers the rung at once if loss caused it. On the round trip alone it is
    // masked while the path may simply have become longer, since a smaller picture would not
    // shorten that.
    if (brake_engaged(c)) {
        const bool longer = possible_longer_path(c);
        const bool raised = r.brake->by_loss || !longer;
        arm(LadderArms::braking, true, raised);
        if (!raised && !l.rtt_alone_logged) {
            l.rtt_alone_logged = true;
            HLOG_DEBUG(kQualityTarget,
                       "brake engaged on the round trip alone, and its reports could still be a longer path: the budget "
                       "stays cut, but the rung waits for the path-step verdict",
                       {"run_ms", run_text(r.path_step_run)}, opt_field("base_ms", rtt_baseline(c)),
                       {"cap_kbps", r.brake->cap_kbps}, {"down_dwell_ms", l.down_dwell.ms()});
        }
    }

    // 4. The idle-screen rule and the believed bitrate.
    const std::uint32_t est = in.estimate_kbps;
    const std::uint32_t ev = e.evidence_kbps();
    // An idle screen sends too little to keep the estimate up, so older evidence may replace it,
    // but only while the receiver is reporting and quiet: no brake of any kind, no recent loss, no
    // path queue. For the idle test, evidence of 4000 with a limit of 50 percent needs an average
    // production under 2000.
    const bool standing_in = !c.recovery.collapse_hold && est < ev && e.feedback_live && ev >= p.loaded_floor_kbps &&
                             static_cast<double>(l.produced_avg_kbps) * 100.0 < static_cast<double>(ev) * p.app_limited_pct &&
                             !r.brake && r.since_real_loss.at_least_ms(p.real_loss_memory_ms) &&
                             r.rtt_window.count() >= p.rtt_base_min_reports && r.silent_for <= TickClock::from_ms(3000) &&
                             r.no_path_queue_for.at_least_ms(p.clean_rtt_for_ms);
    out.standing_in = standing_in;
    if (standing_in != l.standing_in) {
        l.standing_in = standing_in;
        const auto word = receiver_word(c);
        debounced_line(c, l.idle_log,
                       standing_in ? "idle screen: the capacity evidence stands in for the estimate in the climb gate"
                                   : "idle-screen evidence no longer stands in for the estimate in the climb gate",
                       {{"standing_in", standing_in}, {"capacity_kbps", ev}, {"estimate_kbps", est},
                        {"produced_kbps", fmt::format("{:.0f}", l.produced_avg_kbps)},
                        {"receiver", std::string(word.value_or("no-queue"))}, {"live", e.feedback_live},
                        {"brake", brake_word(c)}});
    }
    // The order matters: the encoder's floor can lift the value, but the brake's cap is applied
    // last and wins. An estimate of 200 with a floor of 300 and a cap of 250 is believed to be
    // 250.
    std::uint32_t believed = c.recovery.collapse_hold ? std::max(est, ev) : ((standing_in && est < ev) ? ev : est);
    believed = std::max(believed, in.encoder_floor_kbps);
    if (r.brake) believed = std::min(believed, r.brake->cap_kbps);
    out.believed_kbps = believed;

    // 5. The climb search.
    const std::size_t idx = l.rung_index;
    // A climb asks for a shorter queue than the 75 ms that marks lateness: with a factor of 2 the
    // reading must be under 37.5 ms. A factor above 1 thus leaves a band in which the queue argues
    // for neither direction.
    const bool can_climb = idx != 0 && !brake_engaged(c) && !cpu && p.roomy_late_factor * out.reading < 75.0f;
    if (can_climb && (!l.qp || *l.qp < p.qp_up || cap_holds)) {
        const PriceInputs pi = price_inputs(c);
        const double current_pixels = pixels_of(c, idx);
        const std::uint32_t current_fps = current_rung(c).fps;
        const bool content = l.spend >= p.trying_share && current_pixels > 0 && l.produced_avg_kbps > 0;
        // Runs from the top rung down, so the first hit is the highest rung the link affords.
        for (std::size_t i = 0; i < idx; ++i) {
            if (rung_affordable(p, pi, i, believed, current_pixels, current_fps, content)) {
                out.link_to = i;
                break;
            }
        }
        if (out.link_to) {
            // Starts at the link's choice and goes down until the encoder has room too, testing
            // the price again because a lower rung is not assumed to be affordable. From rung 4,
            // if the link affords 1 and 2 but the encoder has room only at 2, link_to is 1 and
            // encoder_to is 2.
            for (std::size_t i = *out.link_to; i < idx; ++i) {
                if (rung_affordable(p, pi, i, believed, current_pixels, current_fps, content) && room_at(c, i)) {
                    out.encoder_to = i;
                    break;
                }
            }
            // If the link affords a rung but the encoder has room at none, the arm is masked and
            // no climb time is banked from it.
            arm(LadderArms::affordable, true, out.encoder_to.has_value());
        }
    }
    bool rate_step_open = false;
    if (idx >= 1) {
        const Rung& above = rung_at(c, idx - 1);
        const Rung& here = current_rung(c);
        // This path to a climb skips the quantiser test above: the next rung has the same height
        // and more frames, our queue is empty, and the encoder sits within one step of its
        // coarsest quantiser. With a max_qp of 51, a frame at 50 qualifies and one at 49 does not.
        rate_step_open = above.max_h == here.max_h && above.fps > here.fps && can_climb && l.spend >= p.trying_share &&
                         in.queue_age_ms == 0 && in.has_frame_stats && in.max_qp && in.frame_qp >= *in.max_qp - 1.0f;
    }
    const bool room_above = idx >= 1 && room_at(c, idx - 1);
    if (rate_step_open) arm(LadderArms::starved, true, room_above);
    // True when the encoder alone keeps the climb short of what the link affords, whether it
    // blocks it entirely or merely lowers its target.
    const bool holding = (rate_step_open && !room_above) ||
                         (out.link_to && (!out.encoder_to || *out.encoder_to != *out.link_to));
    if (holding != l.holding) {
        l.holding = holding;
        std::optional<std::size_t> shown = out.link_to;
        if (!shown && rate_step_open) shown = idx - 1;
        const auto room = shown ? encoder_room(c, *shown) : std::nullopt;
        debounced_line(c, l.encoder_hold_log,
                       holding ? "climb held: the encoder has no room at the rung the link affords — its time a frame, "
                                 "scaled to that rung's pixels, is over the climb line there (encoder_to is the best "
                                 "rung it has room at)"
                               : "climb no longer held by the encoder: it has room at the rung the link affords, or the "
                                 "link affords no climb",
                       {{"holding", holding}, {"rung", format_rung(c, idx)}, {"link_to", format_rung(c, shown)},
                        {"encoder_to", format_rung(c, out.encoder_to)}, {"encode_avg_ms", format_opt(l.encode_avg_ms)},
                        {"projected_ms", room ? fixed1(room->projected_ms) : std::string("-")},
                        {"climb_line_ms", room ? fixed1(room->climb_line_ms) : std::string("-")},
                        {"cpu_streak", l.cpu_streak}});
    }
    // Without an affordable rung the candidate is one step up, which is the target a starved climb
    // uses. At the top rung it stays 0, and the later checks on idx prevent a climb there.
    out.climb_candidate = out.encoder_to ? *out.encoder_to : (idx == 0 ? 0 : idx - 1);
    out.arms = arms;
    out.masked = masked;
    return out;
}

// Turns the arms into banked time and, when a threshold is met, into at most one move per call;
// true means the rung was moved. A descent that is due or refused rules out a climb in the same
// tick.
bool run_dwell_and_moves(QualityController& c, const TickInput& in, const ArmsReading& r) {
    auto& l = c.ladder;
    const auto& p = c.policy;
    const auto& rs = c.receiver;
    const bool live = c.evidence.feedback_live;
    const std::size_t idx = l.rung_index;
    const bool below_exists = idx + 1 < c.ladder_in_force.size();
    const bool descent_cond = below_exists && r.arms.any_descent();
    const bool climb_cond = r.arms.any_climb();

    // 3. The dwell.
    const auto decay_up = [&] {
        // Contrary evidence drains the dwell instead of clearing it, so one bad tick does not
        // throw away a long wait. The target goes only when the dwell is empty; kept longer, it
        // would hold a fresh dwell to an old, lower rung.
        l.up_dwell.sub_ms(100);
        if (l.up_dwell.is_zero() && l.climb_target) {
            HLOG_TRACE(kQualityTarget, "climb dwell spent without a climb: its target is forgotten",
                       {"target", format_rung(c, l.climb_target)});
            l.climb_target.reset();
        }
    };
    if (descent_cond) {
        l.down_dwell.advance();
        decay_up();
    } else {
        l.down_dwell.sub_ms(100);
        // Without live feedback the climb dwell is neither fed nor drained by this branch: silence
        // proves nothing about the link, so the banked time waits for the receiver to return.
        if (live) {
            if (climb_cond) {
                l.up_dwell.advance();
                // The larger index is the lower rung, so the target is the lowest candidate seen
                // during the dwell. Candidates 2, 1, 1 give 2: rung 1 was not affordable for the
                // whole time.
                l.climb_target = l.climb_target ? std::max(*l.climb_target, r.climb_candidate) : r.climb_candidate;
            } else {
                decay_up();
            }
        }
    }
    if (climb_cond && !live && !l.silent_climb_logged) {
        l.silent_climb_logged = true;
        HLOG_DEBUG(kQualityTarget,
                   "climb held: the receiver has not reported for an interval while we send, and the estimate is not "
                   "evidence without it",
                   {"up_dwell_ms", l.up_dwell.ms()}, {"estimate_kbps", in.estimate_kbps},
                   {"believed_kbps", r.believed_kbps}, {"silent_ms", rs.silent_for.ms()},
                   {"empty_intervals", rs.silent_intervals});
    }

    // 4. The descent decision.
    bool descent_due = below_exists && l.down_dwell.at_least_ms(p.down_after_ms);
    bool descent_refused = false;
    std::size_t descent_to = idx + 1;
    // Pricing the content is worthwhile only when the next rung changes the picture's height and
    // the processor is not at fault. An encoder short of time needs relief whatever the bitrate,
    // so cpu_bound keeps the plain one-rung descent.
    if (descent_due && rs.brake && !rs.brake->silence_only && rung_at(c, idx + 1).max_h != current_rung(c).max_h &&
        !r.arms.has(LadderArms::cpu_bound)) {
        const Brake& b = *rs.brake;
        if (b.by_loss || rs.since_real_loss.under_ms(p.real_loss_memory_ms)) {
            HLOG_DEBUG(kQualityTarget,
                       "braked descent under loss: the content cannot be priced while the viewer recovers; one rung, as "
                       "always",
                       {"cap_kbps", b.cap_kbps}, {"by_loss", b.by_loss},
                       rs.last_loss_pct ? log::Field("last_loss_pct", fixed2(*rs.last_loss_pct * 100.0))
                                        : log::Field("last_loss_pct", "-"),
                       {"since_real_loss_ms", clock_text(rs.since_real_loss)});
        } else if (!l.qp && !in.max_qp) {
            HLOG_DEBUG(kQualityTarget,
                       "braked descent: the encoder reports no quantiser, so the content cannot be priced; one rung, as "
                       "always",
                       {"cap_kbps", b.cap_kbps});
        } else {
            // Estimates what this content would cost at the comfortable quantiser qp_up, by the
            // usual rule that six quantiser steps double or halve the bitrate. Producing 1000 kbps
            // at 36 with qp_up at 30 gives a factor of 2, so 2000 kbps. If the average is missing
            // but a maximum is known, the produced rate is used as it is.
            const double factor = l.qp ? std::exp2((static_cast<double>(*l.qp) - p.qp_up) / 6.0) : 1.0;
            const double content = static_cast<double>(l.produced_avg_kbps) * factor;
            const double current_pixels = std::max(1.0, pixels_of(c, idx));
            const double current_fps = fps_factor(p, current_rung(c).fps);
            // The bottom rung is the fallback when no price fits. The search includes the present
            // rung, and finding it means staying. With 2000 kbps of content, a headroom of 1.2 and
            // a cap of 1500, 1080 lines cost 2400 and do not fit; 720 lines at the same frame rate
            // cost about 1067 and do.
            std::size_t fit = c.ladder_in_force.size() - 1;
            for (std::size_t i = idx; i < c.ladder_in_force.size(); ++i) {
                const double price = p.up_headroom * content * (pixels_of(c, i) / current_pixels) *
                                     (fps_factor(p, rung_at(c, i).fps) / current_fps);
                if (price <= b.cap_kbps) {
                    fit = i;
                    break;
                }
            }
            if (fit == idx) {
                HLOG_DEBUG(kQualityTarget,
                           "braked descent refused: this rung's content fits the brake's budget at a comfortable "
                           "quantiser, so the cut answers the brake and a keyframe would only spend it",
                           {"cap_kbps", b.cap_kbps}, {"content_kbps", fmt::format("{:.0f}", content)},
                           {"produced_kbps", fmt::format("{:.0f}", l.produced_avg_kbps)}, {"qp", format_opt(l.qp)},
                           {"drop", fixed2(l.drop)}, opt_field("rtt_ms", rs.last_rtt_ms),
                           opt_field("rtt_base_ms", rtt_baseline(c)), {"rung", format_rung(c, idx)},
                           {"refused", format_rung(c, idx + 1)});
                // The refusal also empties the down dwell, so the question returns only after
                // another full down_after_ms of pressure. Without that, the same refusal would
                // repeat on the following ticks.
                descent_refused = true;
                descent_due = false;
                l.down_dwell = TickClock::zero();
            } else {
                descent_to = std::max(fit, idx + 1);
                HLOG_DEBUG(kQualityTarget,
                           "braked descent: the content does not fit the brake's budget here; straight to the rung it "
                           "fits, one keyframe",
                           {"cap_kbps", b.cap_kbps}, {"content_kbps", fmt::format("{:.0f}", content)},
                           {"produced_kbps", fmt::format("{:.0f}", l.produced_avg_kbps)}, {"qp", format_opt(l.qp)},
                           {"drop", fixed2(l.drop)}, {"from", format_rung(c, idx)}, {"to", format_rung(c, descent_to)},
                           {"skipped", descent_to - (idx + 1)});
            }
        }
    }

    // 5. The climb decision.
    bool climb_due = false;
    std::uint32_t up_needed = p.up_after_ms;
    std::size_t climb_to = idx;
    if (!descent_due && !descent_refused) {
        const std::size_t compared = l.climb_target ? *l.climb_target : r.climb_candidate;
        // The longer dwell applies only to a climb that reaches the shed rung or passes it. With
        // rung 1 shed twice, a climb to 1 or 0 waits longer, while one to 2 takes the ordinary
        // time.
        if (l.cpu_shed && l.cpu_streak >= 2 && compared <= *l.cpu_shed) up_needed = longer_dwell_ms(p, l.cpu_streak);
        climb_due = idx != 0 && live && l.up_dwell.at_least_ms(up_needed);
        if (!climb_due && idx != 0 && live && l.up_dwell.at_least_ms(p.up_after_ms) && !l.longer_dwell_logged) {
            l.longer_dwell_logged = true;
            const auto room = encoder_room(c, compared);
            HLOG_DEBUG(kQualityTarget,
                       "climb waiting out a longer dwell: the processor has shed the rung climbed to more than once "
                       "without holding it for forget_ms since, so the encoder has to show room for up_needed_ms",
                       {"streak", l.cpu_streak}, {"rung", format_rung(c, idx)}, {"to", format_rung(c, compared)},
                       {"shed", format_rung(c, l.cpu_shed)}, {"up_dwell_ms", l.up_dwell.ms()},
                       {"up_needed_ms", up_needed}, {"held_ms", l.cpu_held.ms()},
                       {"forget_ms", p.cpu_streak_forget_ms}, {"encode_avg_ms", format_opt(l.encode_avg_ms)},
                       {"projected_ms", room ? fixed1(room->projected_ms) : std::string("-")},
                       {"climb_line_ms", room ? fixed1(room->climb_line_ms) : std::string("-")});
        }
        // Takes the lower of the dwell's target and this tick's candidate, so a climb cannot pass
        // what is affordable now or what the whole dwell supported.
        climb_to = l.climb_target ? std::max(*l.climb_target, r.climb_candidate) : r.climb_candidate;
    }

    // 6. The "ladder arms" line.
    const bool descent_move = descent_due && descent_to < c.ladder_in_force.size();
    const bool move = descent_move || climb_due;
    const bool changed = r.arms != l.arms || r.masked != l.masked;
    // A decision is logged at once; a mere change of arms waits for down_after_ms since the last
    // line. The stored sets are updated only with a line, so "was" shows the arms last reported,
    // and a change that reverts in time leaves no trace.
    const bool line_due = descent_due || descent_refused || climb_due ||
                          (changed && l.arms_log.age.at_least_ms(p.down_after_ms));
    if (line_due) {
        if (log::enabled(log::Level::Debug, kQualityTarget)) {
            const auto& b = rs.brake;
            log::emit(log::Level::Debug, kQualityTarget, move ? "ladder moving" : "ladder arms",
                      {{"arms", write_arms(r.arms)},
                       {"was", write_arms(l.arms)},
                       {"masked", write_arms(r.masked)},
                       {"rung", format_rung(c, idx)},
                       {"to", move ? format_rung(c, descent_move ? descent_to : climb_to) : std::string("-")},
                       {"down_dwell_ms", l.down_dwell.ms()},
                       {"up_dwell_ms", l.up_dwell.ms()},
                       {"up_needed_ms", up_needed},
                       {"late_ms", fmt::format("{:.0f}", r.reading)},
                       {"late_settle_left_out_ms", fmt::format("{:.0f}", l.late_ms)},
                       {"growth", fixed2(l.growth)},
                       {"qp", format_opt(l.qp)},
                       {"qp_samples", l.qp_samples},
                       {"drop", fixed2(l.drop)},
                       {"spend", fixed2(l.spend)},
                       {"measured", r.measured},
                       {"live", c.evidence.feedback_live},
                       {"slow_start", l.slow_start},
                       {"encode_ms", fixed1(in.encode_ms)},
                       {"encode_avg_ms", format_opt(l.encode_avg_ms)},
                       {"cpu_streak", l.cpu_streak},
                       {"believed_kbps", r.believed_kbps},
                       {"pacer", r.evidence.value_or("ours")},
                       {"idle_evidence_kbps", r.standing_in ? c.evidence.evidence_kbps() : 0u},
                       {"brake_kbps", b ? b->cap_kbps : 0u},
                       {"rung_cap_kbps", r.held_by_rung_cap_kbps.value_or(0u)}});
        }
        l.arms = r.arms;
        l.masked = r.masked;
        l.arms_log.age = TickClock::zero();
    }

    // 7. A descent.
    if (descent_move) {
        // This record must be made before move_to, which changes the current rung and erases the
        // encode average being logged. cpu_shed is the rung being left, and the streak stops at
        // its maximum instead of wrapping to zero, which would cancel the longer dwell.
        if (r.arms.has(LadderArms::cpu_bound)) {
            const auto previous_shed = l.cpu_shed;
            const TickClock previous_held = l.cpu_held;
            if (l.cpu_streak != UINT32_MAX) ++l.cpu_streak;
            l.cpu_shed = idx;
            l.cpu_held = TickClock::zero();
            const float fps = static_cast<float>(std::max<std::uint32_t>(current_rung(c).fps, 1));
            HLOG_DEBUG(kQualityTarget,
                       "cpu_bound descent: the processor could not hold the rung; a climb back to it needs the encoder "
                       "inside the climb line there, for climb_dwell_ms",
                       {"streak", l.cpu_streak}, {"from", format_rung(c, idx)}, {"to", format_rung(c, descent_to)},
                       {"encode_ms", fixed1(in.encode_ms)}, {"encode_avg_ms", format_opt(l.encode_avg_ms)},
                       {"line_ms", fixed1(p.encode_budget_share * 1000.0f / fps)},
                       {"climb_line_ms", fixed1(p.encode_climb_share * 1000.0f / fps)},
                       {"climb_dwell_ms", l.cpu_streak < 2 ? p.up_after_ms : longer_dwell_ms(p, l.cpu_streak)},
                       {"previous_shed", format_rung(c, previous_shed)}, {"previous_held_ms", previous_held.ms()});
        }
        move_to(c, descent_to, r.arms.has(LadderArms::braking) ? "brake" : "down");
        return true;
    }

    // 8. A climb.
    if (!climb_due) return false;
    // A smaller encoder_to means a higher rung is affordable now than the one being climbed to. It
    // is only reported here; the restart in move_to makes it earn a new dwell.
    if (r.encoder_to && *r.encoder_to < climb_to) {
        HLOG_DEBUG(kQualityTarget,
                   "climb held to the rung the whole dwell earned: the higher one became affordable only during it, and "
                   "earns a dwell of its own",
                   {"to", format_rung(c, climb_to)}, {"affordable_now", format_rung(c, r.encoder_to)},
                   {"believed_kbps", r.believed_kbps});
    }
    if (r.standing_in) {
        auto& e = c.evidence;
        // The anchor is what the target rung can absorb, at least 120 kbps, but no more than the
        // evidence supports. With 2500 absorbable, 4000 of evidence, an estimate of 900 and a
        // divergence of 150 percent, the anchor is 2500 and passes, since 250000 is at least
        // 135000.
        const std::uint32_t anchor =
            std::min(std::max<std::uint32_t>(120, absorb_cap_kbps(p, c.source, rung_at(c, climb_to))), e.evidence_kbps());
        const bool diverged = anchor >= p.loaded_floor_kbps &&
                              std::uint64_t{anchor} * 100 >= std::uint64_t{p.reanchor_divergence_pct} * in.estimate_kbps;
        const bool spaced = e.since_reanchor.at_least_ms(p.reanchor_every_ms);
        if (diverged && spaced) {
            HLOG_DEBUG(kQualityTarget, "re-anchor decided", {"trigger", "idle-climb"}, {"kbps", anchor},
                       {"estimate_kbps", in.estimate_kbps}, {"capacity_kbps", e.evidence_kbps()},
                       opt_field("rtt_ms", rs.last_rtt_ms), opt_field("rtt_base_ms", rtt_baseline(c)),
                       {"to", format_rung(c, climb_to)});
            c.recovery.pending_reanchor_kbps = anchor;
            // Recorded as an idle climb, so network_arms_allowed does not silence the network arms
            // as it would after a reopening, even though since_reanchor restarts here.
            c.recovery.last_reanchor =
                make_reanchor_record(c, ReanchorTrigger::IdleClimb, anchor, in.estimate_kbps, std::nullopt);
            e.since_reanchor = TickClock::zero();
            c.recovery.budget_follows_estimate = false;
        } else {
            HLOG_DEBUG(kQualityTarget,
                       "idle climb without a re-anchor: the estimate is within reach of the evidence, or a re-anchor "
                       "went out under REANCHOR_EVERY ago",
                       {"anchor_kbps", anchor}, {"estimate_kbps", in.estimate_kbps}, {"diverged", diverged},
                       {"spaced", spaced}, {"since_last_reanchor_ms", clock_text(e.since_reanchor)});
        }
    }
    // climb_to is a copy, so it survives the reset of climb_target inside this call.
    move_to(c, climb_to, "climb");
    return true;
}

}  // namespace halvern::core::quality
