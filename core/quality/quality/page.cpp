#include "core/quality/quality/page.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/quality/quality/controller.hpp"
#include "core/quality/quality/log_target.hpp"

namespace halvern::core::quality {
namespace {

constexpr std::string_view kHoldTarget = "halvern_core::bg_hold";
constexpr std::uint64_t kGraceSecs = 10;

using Stage = bg_hold::HoldBitrateNote::Stage;


std::string before_after(TickClock before, TickClock after) {
    return fmt::format("{} -> {}", clock_text(before), clock_text(after));
}

// The receiver's silence, when it is silent at all.
std::optional<TickClock> receiver_silence(const QualityController& c) {
    const auto& r = c.receiver;
    if (r.feedback_seen && r.silent_intervals >= c.policy.brake_stale_reports) return r.silent_for;
    return std::nullopt;
}

log::Field silent_field(const std::optional<TickClock>& s) {
    return s ? log::Field("silent_ms", s->ms()) : log::Field("silent_ms", "-");
}

void mirror_visibility(bg_hold::BackgroundHold& hold, QualityController& c) {
    const bool hidden = hold.phase_code() != bg_hold::PhaseCode::visible;
    if (hidden == c.page.page_hidden) return;
    c.page.page_hidden = hidden;
    c.receiver.page_asleep_logged = false;
    HLOG_DEBUG(kQualityTarget,
               hidden ? "viewer page hidden: a silent receiver is read as the page asleep from here — no silence "
                        "brake, no outage, no drain evidence, no evidence decay; what it does report is read as always"
                      : "viewer page visible again: the receiver's silence is the path's again",
               {"hidden", hidden}, {"stale_run", c.receiver.silent_intervals},
               {"silent_ms", clock_text(c.receiver.silent_for)}, {"brake", brake_word(c)},
               {"capacity_kbps", c.evidence.evidence_kbps()});
}

void fill_tracker(HoldTracker& t, const QualityController& c, base::Instant now, std::uint32_t estimate,
                  std::uint32_t desired, bool asleep) {
    t.started_at = now;
    t.rung_at_start = current_rung(c);
    t.desired_before_kbps = desired;
    t.estimate_at_start_kbps = estimate;
    t.started_asleep = asleep;
    t.hold_bitrate.stage = Stage::asked;
    t.hold_bitrate.restore.reset();
}

void log_hold_start(const HoldTracker& t, const QualityController& c, const bg_hold::BackgroundHold::GraceEnd& g,
                    const std::optional<TickClock>& silence, bool asleep, std::uint32_t estimate,
                    std::uint32_t desired) {
    const std::string_view by = asleep ? "asleep" : "grace";
    HLOG_DEBUG(kHoldTarget,
               fmt::format("background hold: {}; published to the supervisor, the encode loop and the heartbeat",
                           asleep ? "the hidden page's receiver has been silent past the asleep mark, so the page is "
                                    "asleep and the rest of the grace is not waited for"
                                  : "the grace ran out"),
               {"session", t.session}, {"by", by}, {"hidden_ms", base::whole_ms(g.hidden_for)}, silent_field(silence),
               {"grace_ms", kGraceSecs * 1000}, {"asleep_after_ms", kAsleepAfterMs}, {"hidden_why", g.hidden_why},
               {"holds", g.holds});
    HLOG_INFO(kQualityTarget,
              fmt::format("background hold started: {}, so this session's capture, encoding and sending stop; the "
                          "peer, the heartbeat and input stay",
                          asleep ? "the viewer's page is hidden and its receiver silent — the page is asleep, and "
                                   "the rest of the grace is not waited for"
                                 : "the viewer's page has been hidden past its grace"),
              {"session", t.session}, {"by", by}, {"hidden_ms", base::whole_ms(g.hidden_for)}, silent_field(silence),
              {"why", g.hidden_why}, {"rung", format_rung(current_rung(c))}, {"estimate_kbps", estimate},
              {"capacity_kbps", c.evidence.evidence_kbps()}, {"desired_kbps", desired},
              {"draining", c.drain.in_drain});
    const auto& b = c.receiver.brake;
    HLOG_DEBUG(kQualityTarget,
               "background hold: the controller is frozen as it stands (not ticked: no evidence decays, no dwell "
               "grows, no receiver report is read), and pelago is told a desired bitrate under its probing minimum "
               "so its ALR probes stop; its padding stays",
               {"session", t.session}, {"capacity_kbps", c.evidence.evidence_kbps()},
               {"budget_kbps", encoder_budget_kbps(c)}, {"brake", brake_word(c)},
               b ? log::Field("brake_kbps", b->cap_kbps) : log::Field("brake_kbps", "-"),
               {"collapse", c.recovery.collapse_view}, opt_field("rtt_base_ms", c.receiver.rtt_base_ms),
               c.receiver.feedback_seen ? log::Field("report_age_ms", clock_text(c.receiver.silent_for))
                                        : log::Field("report_age_ms", "-"),
               c.drain.mode ? log::Field("drain_ms", c.drain.mode->held.ms()) : log::Field("drain_ms", "-"),
               {"hold_desired_kbps", bg_hold::HOLD_DESIRED_KBPS});
}

struct Decision {
    std::optional<std::uint32_t> kbps;
    bool raises = false;
    std::string_view refused = "-";
};

// Whether pelago is restarted right before the resumed video's first frame.
Decision hold_reanchor(QualityController& c, std::uint32_t estimate) {
    const auto& p = c.policy;
    auto& e = c.evidence;
    const auto& r = c.receiver;
    const std::uint32_t price = std::max(absorb_cap_kbps(p, c.source, current_rung(c)), kMinAnchorKbps);
    const std::uint32_t capacity = e.evidence_kbps();
    const std::uint32_t anchor = std::min(price, capacity);
    const std::uint32_t kbps = std::max(anchor, estimate);
    Decision d;
    d.raises = estimate < anchor;
    if (!e.media_flowing) {
        d.refused = "cold";
    } else if (kbps < p.loaded_floor_kbps) {
        d.refused = "no-evidence";
    } else if (e.since_reanchor.under_ms(p.reanchor_every_ms)) {
        d.refused = "spacing";
    } else if (r.brake) {
        d.refused = "brake";
    } else if (r.since_real_loss.under_ms(p.real_loss_memory_ms)) {
        d.refused = "loss";
    } else if (r.clean_for.under_ms(p.clean_rtt_for_ms)) {
        d.refused = "rtt";
    }
    if (d.refused != "-") {
        HLOG_DEBUG(kQualityTarget, "background hold over without a re-anchor", {"refused", d.refused},
                   {"estimate_kbps", estimate}, {"anchor_kbps", anchor}, {"capacity_kbps", capacity},
                   {"brake", brake_word(c)}, {"rung", format_rung(current_rung(c))});
        return d;
    }
    HLOG_DEBUG(kQualityTarget,
               fmt::format("re-anchor decided, to go right before the resumed video's first frame: {}",
                           d.raises ? "the hold's silence left the estimate under the evidence from before it, and "
                                      "pelago's acknowledged-rate history at the padding rate; restarted at the "
                                      "evidence"
                                    : "the estimate held through the hold but pelago's acknowledged-rate history is "
                                      "the padding's; restarted at the estimate itself, so the resumed video is what "
                                      "it measures"),
               {"trigger", trigger_name(ReanchorTrigger::HoldResume)}, {"kbps", kbps}, {"estimate_kbps", estimate},
               {"anchor_kbps", anchor}, {"capacity_kbps", capacity}, {"raises", d.raises},
               opt_field("rtt_ms", r.last_rtt_ms), opt_field("rtt_base_ms", rtt_baseline(c)),
               {"rung", format_rung(current_rung(c))});
    d.kbps = kbps;
    c.recovery.pending_reanchor_kbps = kbps;
    c.recovery.last_reanchor = make_reanchor_record(c, ReanchorTrigger::HoldResume, kbps, estimate, std::nullopt);
    e.since_reanchor = TickClock::zero();
    c.recovery.budget_follows_estimate = false;
    if (d.raises && std::uint64_t{anchor} * 100 >= std::uint64_t{estimate} * p.reanchor_divergence_pct &&
        !receiver_trouble_word(c)) {
        c.recovery.collapse_hold = CollapseHold{TickClock::zero(), p.reanchor_divergence_pct, kbps};
        HLOG_DEBUG(kQualityTarget,
                   "clean collapse held after the background hold: the receiver reported the path clean since the "
                   "resume",
                   {"anchor_kbps", anchor}, {"estimate_kbps", estimate});
    }
    return d;
}

PageVerdict hold_over(HoldTracker& t, bg_hold::BackgroundHold& hold, QualityController& c, base::Instant now,
                      std::uint32_t estimate) {
    auto& e = c.evidence;
    auto& r = c.receiver;
    const auto& p = c.policy;
    const base::Instant started = *std::exchange(t.started_at, std::nullopt);
    // a. The ended hold's record.
    const std::optional<bg_hold::EndedHold> ended = hold.take_ended_hold();
    const base::Duration held = ended ? ended->held : (now > started ? now - started : base::Duration::zero());
    const std::uint64_t held_ms = base::whole_ms(held);
    // b. The give-back of the desired bitrate.
    const Stage stage_was = t.hold_bitrate.stage;
    if (stage_was == Stage::in_force) t.hold_bitrate.restore = t.desired_before_kbps;
    t.hold_bitrate.stage = Stage::none;
    t.hold_bitrate.offer_again = false;
    // c. The clocks move on by the hold.
    const TickClock fresh_was = r.silent_for, loss_was = r.since_real_loss, reanchor_was = e.since_reanchor,
                    loaded_was = e.since_loaded;
    for (TickClock* clock : {&r.silent_for, &r.since_real_loss, &r.clean_for, &r.no_path_queue_for,
                             &e.since_reanchor, &e.since_loaded, &c.probe.since_probe_move}) {
        clock->add_ms(held_ms);
    }
    HLOG_DEBUG(kQualityTarget,
               "background hold over: the controller's clocks move on by the hold, what it was gathering across the "
               "silence starts over, and its evidence is kept",
               {"held_ms", held_ms}, {"since_fresh_ms", before_after(fresh_was, r.silent_for)},
               {"since_real_loss_ms", before_after(loss_was, r.since_real_loss)},
               {"since_reanchor_ms", before_after(reanchor_was, e.since_reanchor)},
               {"since_loaded_ms", before_after(loaded_was, e.since_loaded)}, {"app_limited_ms", e.app_limited.ms()},
               {"stale_run", r.silent_intervals});
    // d. What was gathered across the silence starts over.
    e.loaded_streak = TickClock::zero();
    e.loaded_streak_logged = false;
    e.app_limited = TickClock::zero();
    e.pause_resume_window = TickClock::zero();
    r.silent_intervals = 0;
    r.interval_ticks = 0;
    r.sum_sent = r.sum_produced = r.sum_budget = 0;
    r.pending_kbps = 0;
    r.open_kbps = 0;
    e.carried_egress_kbps = 0;
    r.drain_evidence_count = 0;
    r.with_report = false;
    r.by_silence = false;
    r.silence_evidence_noted = false;
    e.recent_egress = {};
    e.recent_egress_at = 0;
    c.reopen.stuck_for = TickClock::zero();
    c.reopen.stuck_stretch.reset();
    c.ladder.silent_climb_logged = false;
    restart_viewer_delivery(c, "hold");
    // e. The outage watched before the hold.
    if (r.outage.kind != OutageState::Kind::None) {
        const bool recovering = r.outage.kind == OutageState::Kind::Recovering;
        HLOG_DEBUG(kQualityTarget,
                   "background hold over: the outage being watched before it is forgotten — the receiver's word after "
                   "the hold is about the path now",
                   recovering ? log::Field("resumed_for_ms", r.outage.back_for.ms()) : log::Field("resumed_for_ms", "-"));
    }
    r.outage = OutageState{};
    // f. A clean-collapse hold from before.
    if (const auto& ch = c.recovery.collapse_hold) {
        HLOG_DEBUG(kQualityTarget, "background hold over: the clean-collapse hold from before it is released; the hold outlasted it",
                   {"anchor_kbps", ch->anchor_kbps}, {"held_ms", ch->held.ms()});
        c.recovery.collapse_hold.reset();
    }
    // g. The brake.
    if (r.brake && r.brake->silence_only) {
        HLOG_DEBUG(kQualityTarget,
                   "background hold over: the silence brake from before it is dropped — silence is no word about the "
                   "path, and the receiver's reports decide from here",
                   {"cap_kbps", r.brake->cap_kbps}, {"phase", brake_phase_word(r.brake->phase)});
        r.brake.reset();
    } else if (r.brake) {
        HLOG_DEBUG(kQualityTarget, "background hold over: the brake the receiver's reports set before it stays until they release it",
                   {"cap_kbps", r.brake->cap_kbps}, {"phase", brake_phase_word(r.brake->phase)},
                   {"by_loss", r.brake->by_loss});
    }
    // h. The woken page's window.
    r.hold_wake_left = TickClock::from_ms(p.hold_wake_window_ms);
    r.page_asleep_logged = false;
    HLOG_DEBUG(kQualityTarget,
               "background hold over: until a report under the drain line and the loss line, or for the window, a "
               "report past either is read as the woken page's and not as the path's",
               {"window_ms", p.hold_wake_window_ms}, {"line_ms", p.drain_enter_rtt_ms},
               {"loss_line_pct", fixed1(static_cast<double>(p.hold_wake_loss) * 100.0)});
    // i.
    c.ladder.live_estimate_kbps = estimate;
    const std::uint32_t capacity = e.evidence_kbps();
    // j, k. A drain ends through its own resume; otherwise the same rung, settled.
    const bool drain_ended = c.drain.mode.has_value();
    Decision d;
    if (drain_ended) {
        HLOG_DEBUG(kQualityTarget,
                   "background hold over with drain mode in force: the drain was the path's own evidence of a backlog, "
                   "so it ends now through its own conservative resume, not the hold's re-anchor",
                   {"held_drain_ms", c.drain.mode->held.ms()}, {"exit_below_ms", exit_below_ms(c)},
                   {"estimate_kbps", estimate}, {"capacity_kbps", capacity});
        end_drain(c, "bg_hold", std::nullopt);
        if (c.recovery.pending_reanchor_kbps && c.recovery.last_reanchor &&
            c.recovery.last_reanchor->trigger == ReanchorTrigger::DrainResume) {
            d.kbps = c.recovery.pending_reanchor_kbps;
            d.raises = estimate < *d.kbps;
        }
    } else {
        restart_settle(c);
        HLOG_DEBUG(kQualityTarget,
                   "background hold over: the same rung, settled; pelago's restart is decided next and applied right "
                   "before the resumed video's first frame",
                   {"estimate_kbps", estimate}, {"capacity_kbps", capacity}, {"rung", format_rung(current_rung(c))});
        d = hold_reanchor(c, estimate);
    }
    // l.
    const std::string_view reanchor = !d.kbps          ? std::string_view("-")
                                       : drain_ended ? trigger_name(ReanchorTrigger::DrainResume)
                                                     : trigger_name(ReanchorTrigger::HoldResume);
    HLOG_INFO(kHoldTarget,
              "background hold ended: capture starts again and the next frame is a keyframe; the controller resumes "
              "at the same rung, and pelago is restarted right before that keyframe at the evidence from before the "
              "hold or its estimate, whichever is larger",
              {"session", t.session}, {"held_ms", held_ms},
              ended ? log::Field("hidden_ms", base::whole_ms(ended->hidden)) : log::Field("hidden_ms", "-"),
              {"started_by", t.started_asleep ? "asleep" : "grace"},
              {"by", ended ? std::string_view(ended->trigger) : std::string_view("-")},
              {"why", ended ? std::string_view(ended->why) : std::string_view("-")}, {"keyframe", true},
              {"estimate_at_start_kbps", t.estimate_at_start_kbps}, {"estimate_kbps", estimate},
              {"capacity_kbps", e.evidence_kbps()}, {"rung", format_rung(current_rung(c))},
              {"rung_at_start", format_rung(t.rung_at_start)}, {"drain_ended", drain_ended}, {"reanchor", reanchor},
              opt_field("reanchor_kbps", d.kbps), {"raises", d.raises}, {"refused", d.refused},
              opt_field("desired_restore_kbps", t.hold_bitrate.restore));
    // m.
    if (stage_was == Stage::asked) {
        HLOG_DEBUG(kHoldTarget, "background hold: the hold's desired bitrate never reached the peer, so there is nothing to put back",
                   {"session", t.session});
    }
    return PageVerdict{PageVerdict::Kind::Resumed, held};
}

}  // namespace

PageVerdict judge_viewer_page(HoldTracker& t, bg_hold::BackgroundHold& hold, QualityController& c, base::Instant now,
                              std::uint32_t estimate_kbps, std::uint32_t desired_kbps) {
    // The page's visibility and the receiver's silence.
    mirror_visibility(hold, c);
    const std::optional<TickClock> silence = receiver_silence(c);
    // 3. The grace's end.
    if (hold.phase_code() == bg_hold::PhaseCode::grace) {
        const auto g = hold.end_grace_if(now, [&](base::Duration hidden_for) {
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(hidden_for).count();
            if (secs >= static_cast<std::int64_t>(kGraceSecs)) return true;
            if (silence && silence->at_least_ms(kAsleepAfterMs)) return true;
            if (silence) {
                HLOG_TRACE(kHoldTarget,
                           "background hold: the hidden page's receiver is silent, not yet long enough to call it asleep",
                           {"hidden_ms", base::whole_ms(hidden_for)}, {"silent_ms", silence->ms()},
                           {"asleep_after_ms", kAsleepAfterMs});
            }
            return false;
        });
        if (g.began) {
            const bool asleep = std::chrono::duration_cast<std::chrono::seconds>(g.hidden_for).count() <
                                static_cast<std::int64_t>(kGraceSecs);
            log_hold_start(t, c, g, silence, asleep, estimate_kbps, desired_kbps);
            fill_tracker(t, c, now, estimate_kbps, desired_kbps, asleep);
            t.hold_bitrate.offer_again = false;
            return PageVerdict{PageVerdict::Kind::HoldStarted, {}};
        }
    }
    // 4. A hold in force.
    if (hold.held()) {
        if (!t.started_at) {
            HLOG_WARN(kQualityTarget,
                      "background hold in force without its start being seen by the control task; the controller is "
                      "frozen from now",
                      {"session", t.session});
            fill_tracker(t, c, now, estimate_kbps, desired_kbps, false);
        }
        return PageVerdict{PageVerdict::Kind::Held, {}};
    }
    if (!t.started_at) return {};
    return hold_over(t, hold, c, now, estimate_kbps);
}

}  // namespace halvern::core::quality
