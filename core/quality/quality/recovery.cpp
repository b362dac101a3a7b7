/*
 * Decides once per tick whether the bandwidth estimator is to be restarted, and at what rate, and
 * keeps the state such a restart leaves behind. run_recovery drives it: the path change and the
 * divergence flags are brought up to date first, judge then reduces the controller to a set of
 * flags, and at most one re-anchor is taken from them. The restart is left in RecoveryState as a
 * pending rate with a matching record. On ticks without one the collapse hold ages instead. Last,
 * the tick's view of the collapse settles whether the budget follows the evidence or the estimate.
 */
#include "core/quality/quality/recovery.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "core/quality/quality/controller.hpp"
#include "core/quality/quality/log_target.hpp"

namespace halvern::core::quality {
namespace {

// An absent value is logged as "-", so it can't be mistaken for a measured zero.
log::Field opt_pct(std::string_view name, std::optional<float> v) {
    return v ? log::Field(name, static_cast<double>(*v)) : log::Field(name, "-");
}

// The receiver's value is a fraction in spite of its name: 0.02 comes out as 2.0. An unknown loss
// stays nullopt.
std::optional<float> last_loss_pct(const QualityController& c) {
    if (!c.receiver.last_loss_pct) return std::nullopt;
    return *c.receiver.last_loss_pct * 100.0f;
}

// The tick's judgements of the common re-anchors.
struct Judgement {
    std::uint32_t anchor = 0;
    bool divergent = false;
    // The same comparison as divergent, but against the outage's own percentage, so the two can
    // differ on one tick.
    bool outage_divergent = false;
    bool spaced = false;
    bool collapse_spaced = false;
    bool demand = false;
    bool pause_resume = false;
    bool outage_ready = false;
    bool outage_resume = false;
    bool clean_collapse = false;
    bool heard = false;
    // The word that speaks against a clean path, or nullopt. It is passed on as the refusal in the
    // logs and in the collapse view.
    std::optional<std::string_view> trouble;
};

// The minimum lifts only the absorb cap; the evidence bounds the result from above, even when it
// lies below kMinAnchorKbps. With a cap of 5000 and evidence of 3000 the anchor is 3000, with a
// cap of 1500 above the minimum it is 1500, and without evidence it is 0.
std::uint32_t collapse_anchor(const QualityController& c) {
    return std::min(std::max(absorb_cap_kbps(c.policy, c.source, current_rung(c)), kMinAnchorKbps),
                    c.evidence.evidence_kbps());
}

// Compares by multiplying in 64 bits, so nothing is rounded and an estimate of 0 needs no special
// case. At a percentage of 200 an anchor of 4000 is divergent for estimates up to and including
// 2000. An anchor under the loaded floor, or media that isn't flowing, rules it out.
bool divergent_estimate(const QualityController& c, std::uint32_t anchor, const TickInput& in) {
    return anchor >= c.policy.loaded_floor_kbps && c.evidence.media_flowing &&
           std::uint64_t{anchor} * 100 >= std::uint64_t{in.estimate_kbps} * c.policy.reanchor_divergence_pct;
}

// Whether the receiver has spoken since the estimate fell under the anchor.
// The path counts as clean for a collapse only by a report that came after
// the fall: the last report before it tells of the path before it. After a
// capacity drop the estimate falls within half a second, sooner than the
// viewer's next report, and a report from before the drop had called the
// path clean and restarted the estimator at the old capacity.
void note_divergence(QualityController& c, const TickInput& in) {
    auto& rec = c.recovery;
    // One tick back within reach forgets both flags, so the next fall has to wait for a report of
    // its own.
    if (!divergent_estimate(c, collapse_anchor(c), in)) {
        rec.divergent_before = false;
        rec.divergence_heard = false;
        return;
    }
    // Tested before divergent_before is set, so a fresh report that arrives on the very tick of
    // the fall doesn't count. The earliest that can is the one on the following tick.
    if (rec.divergent_before && in.report && in.report->fresh) rec.divergence_heard = true;
    rec.divergent_before = true;
}

// Reads the controller without changing it, which lets run_recovery call it a second time after a
// re-anchor. The three resume flags exclude each other: pause_resume goes before outage_resume,
// and both go before clean_collapse.
Judgement judge(const QualityController& c, const TickInput& in) {
    const auto& p = c.policy;
    const auto& e = c.evidence;
    const auto& r = c.receiver;
    Judgement j;
    const std::uint64_t est = in.estimate_kbps;
    j.anchor = collapse_anchor(c);
    const bool loaded_anchor = j.anchor >= p.loaded_floor_kbps && e.media_flowing;
    j.divergent = divergent_estimate(c, j.anchor, in);
    j.outage_divergent = loaded_anchor && std::uint64_t{j.anchor} * 100 >= est * p.outage_divergence_pct;
    j.spaced = e.since_reanchor.at_least_ms(p.reanchor_every_ms);
    // The back-off doubles the spacing per step: a base of 10 s becomes 40 s at back-off 2. The
    // bound of 40 keeps the shift below the width of the 64-bit value, past which it would be
    // undefined.
    const std::uint64_t shift = std::min<std::uint32_t>(c.recovery.collapse_backoff, 40);
    const std::uint64_t collapse_every = std::uint64_t{p.reanchor_every_ms} << shift;
    j.collapse_spaced = e.since_reanchor.at_least_ms(collapse_every);
    // Either media is already waiting in our queue, or the encoder makes more than 1.1 times the
    // estimate. At an estimate of 1000, 1100 is not yet demand and 1101 is.
    j.demand = in.queue_age_ms >= 75 || std::uint64_t{in.produced_kbps} * 10 > est * 11;
    j.trouble = receiver_trouble_word(c);
    // A brake set by silence alone and already releasing doesn't stand in the way of a pause
    // resume; one in another phase or with another cause does.
    const bool brake_ok = !r.brake || (r.brake->silence_only && r.brake->phase == BrakePhase::Releasing);
    const bool spending = in.spend >= p.reanchor_resume_spend;
    // Needs the window after a pause to be open still. It doesn't ask for trouble, demand or a
    // report since the fall, but has its own checks of loss and round trip, and it uses the plain
    // spacing without the back-off.
    j.pause_resume = j.divergent && !e.pause_resume_window.is_zero() && brake_ok &&
                     r.since_real_loss.at_least_ms(p.real_loss_memory_ms) && r.clean_for.at_least_ms(p.clean_rtt_for_ms) &&
                     spending && j.spaced;
    j.outage_ready = r.outage.kind == OutageState::Kind::Recovering && r.outage.back_for.at_least_ms(p.clean_rtt_for_ms);
    // Gives way to a pause resume on the same tick. Unlike a clean collapse it needs neither a
    // report since the fall nor demand, because outage_ready already asks that the receiver has
    // been back for a while.
    j.outage_resume = j.outage_ready && !j.pause_resume && j.outage_divergent && !j.trouble && spending && j.spaced;
    j.heard = c.recovery.divergence_heard;
    // The one trigger held to the backed-off spacing, so collapses that keep failing are restarted
    // ever more rarely, up to the policy's limit.
    j.clean_collapse = j.divergent && !j.pause_resume && !j.outage_resume && !j.trouble && j.heard && j.demand &&
                       j.collapse_spaced;
    return j;
}

// Returns "kind" or "rtt" when the new path earns a re-probe. In that case rec.path_change stays
// filled for path_change_reanchor, which reads and clears it; in the other outcomes it is either
// dropped or kept waiting for more reports.
std::optional<std::string_view> judge_path_change(QualityController& c) {
    auto& rec = c.recovery;
    const auto& p = c.policy;
    if (!rec.path_change) return std::nullopt;
    PathChangeRecord& pc = *rec.path_change;
    pc.since_change.advance();
    std::optional<std::string_view> on;
    const auto directness = [](PathKind k) { return static_cast<int>(k); };
    // Unknown has the value 255 and would compare as the most direct kind, so it is excluded on
    // both sides before the order is used.
    if (pc.to != PathKind::Unknown && pc.from != PathKind::Unknown && directness(pc.to) > directness(pc.from)) {
        on = "kind";
    }
    // The round trip is a second way in, for a change whose kinds don't show it. With a factor of
    // 2, an old round trip of 60 ms asks for a new minimum of 30 ms or less.
    if (!on && pc.old_rtt_ms && pc.new_rtt_min_ms) {
        const std::uint64_t scaled = std::uint64_t{p.path_reprobe_rtt_factor} * *pc.new_rtt_min_ms;
        if (scaled <= UINT32_MAX && scaled <= *pc.old_rtt_ms) on = "rtt";
    }
    if (on) {
        // pc refers into the optional, so the record is copied out before the reset; the log and
        // the line that puts it back both read the copy.
        const PathChangeRecord was = pc;
        rec.path_change.reset();
        // A change that comes too soon after the last re-probe is dropped, not put off: the record
        // is already gone, and it won't be judged again when the spacing has passed.
        if (rec.since_path_reprobe.under_ms(p.path_reprobe_every_ms)) {
            HLOG_DEBUG(kQualityTarget,
                       "media path change not re-probed: the last path re-probe went out too recently (a pair "
                       "flapping between two paths is probed once)",
                       {"on", *on}, {"from", path_kind_name(was.from)}, {"to", path_kind_name(was.to)},
                       {"since_ms", rec.since_path_reprobe.ms()}, {"every_ms", p.path_reprobe_every_ms});
            return std::nullopt;
        }
        c.recovery.path_change = was;  // kept for the decision line, cleared there
        return on;
    }
    // The new path had its whole window to prove itself. Dropping the record ends the judging, and
    // the estimate is left alone.
    if (pc.since_change.at_least_ms(p.path_judge_window_ms)) {
        HLOG_DEBUG(kQualityTarget,
                   "media path change not re-probed: the new pair is not more direct and its round trip is not at "
                   "most half the old one's; the estimate carries over as before",
                   {"from", path_kind_name(pc.from)}, {"to", path_kind_name(pc.to)}, opt_field("old_rtt_ms", pc.old_rtt_ms),
                   opt_field("new_rtt_min_ms", pc.new_rtt_min_ms), {"new_reports", pc.new_reports});
        rec.path_change.reset();
    }
    return std::nullopt;
}

// Ends an outage that needs no re-anchor, in one of two ways: the estimate came back within reach
// by itself, or the time allowed for a resume ran out. An outage that is to be resumed this tick
// is left for common_reanchor to clear.
void outage_over(QualityController& c, const TickInput& in, const Judgement& j) {
    auto& r = c.receiver;
    const auto& p = c.policy;
    if (j.outage_ready && !j.outage_resume && !j.outage_divergent && !j.trouble) {
        // What the live estimate allows: 4000 at a spend_pct of 85 gives 3400. The brake's cap is
        // only raised to it, so a cap already higher stays as it is.
        const std::uint32_t b = saturated_u32(std::uint64_t{in.estimate_kbps} * p.spend_pct / 100);
        if (r.brake && r.brake->silence_only && r.brake->cap_kbps < b) {
            HLOG_DEBUG(kQualityTarget,
                       "outage over, the estimate is back by itself: the silence brake is lifted to the budget the "
                       "live estimate allows and releases from there",
                       {"from_kbps", r.brake->cap_kbps}, {"to_kbps", b}, {"estimate_kbps", in.estimate_kbps},
                       {"anchor_kbps", j.anchor});
            r.brake->cap_kbps = b;
        }
        HLOG_DEBUG(kQualityTarget, "outage over without a re-anchor: the estimate is within reach of the evidence",
                   {"estimate_kbps", in.estimate_kbps}, {"anchor_kbps", j.anchor});
        r.outage = OutageState{};
        return;
    }
    // The receiver has been back for the clean time plus the whole resume window and still no
    // resume came about, so the outage is closed.
    if (r.outage.kind == OutageState::Kind::Recovering && !j.outage_resume &&
        r.outage.back_for.at_least_ms(std::uint64_t{p.reanchor_resume_window_ms} + p.clean_rtt_for_ms)) {
        // The reasons are tried in turn. When none of them fits, the spacing is the one condition
        // of outage_resume left that can have failed, which is why it is the starting value.
        std::string_view refused = "spacing";
        if (j.pause_resume) {
            refused = "pause-resume took it";
        } else if (j.trouble) {
            refused = *j.trouble;
        } else if (!j.outage_divergent) {
            refused = "the estimate is back within reach of the evidence";
        } else if (in.spend < p.reanchor_resume_spend) {
            refused = "the encoder is not claiming its budget";
        }
        HLOG_DEBUG(kQualityTarget, "outage over without a re-anchor", {"refused", refused}, {"estimate_kbps", in.estimate_kbps},
                   {"anchor_kbps", j.anchor}, {"capacity_kbps", c.evidence.evidence_kbps()},
                   {"spend_ratio", fixed2(in.spend)}, {"brake", brake_word(c)});
        r.outage = OutageState{};
    }
}

// The restart shared by pause resume, outage resume and clean collapse. Unlike
// reanchor_with_opening it keeps the evidence and doesn't run the opening again, so its record
// carries no probe cap.
void common_reanchor(QualityController& c, const TickInput& in, const Judgement& j, ReanchorTrigger trigger) {
    auto& rec = c.recovery;
    auto& e = c.evidence;
    auto& r = c.receiver;
    const auto& p = c.policy;
    HLOG_DEBUG(kQualityTarget, "re-anchor decided", {"trigger", trigger_name(trigger)}, {"kbps", j.anchor},
               {"estimate_kbps", in.estimate_kbps}, {"capacity_kbps", e.evidence_kbps()},
               opt_field("rtt_ms", r.last_rtt_ms), opt_field("rtt_base_ms", rtt_baseline(c)),
               opt_pct("loss_pct", last_loss_pct(c)), {"produced_kbps", in.produced_kbps},
               {"queue_age_ms", in.queue_age_ms});
    rec.pending_reanchor_kbps = j.anchor;
    rec.last_reanchor = make_reanchor_record(c, trigger, j.anchor, in.estimate_kbps, std::nullopt);
    // One clock spaces the re-anchors of all triggers, so a restart for one reason also holds back
    // the others.
    e.since_reanchor = TickClock::zero();
    rec.budget_follows_estimate = false;
    e.pause_resume_window = TickClock::zero();
    // A pause resume can get here with trouble set, since its own condition doesn't look at it.
    // Then the estimator is restarted but no hold is started, and the ladder's counters are left
    // alone.
    if (!j.trouble) {
        // The hold keeps the percentage and the anchor it began with, so its end is measured by
        // the same yardstick as its start, even if the evidence moves in between.
        rec.collapse_hold = CollapseHold{TickClock::zero(),
                                         trigger == ReanchorTrigger::OutageResume ? p.outage_divergence_pct
                                                                                  : p.reanchor_divergence_pct,
                                         j.anchor};
        // Lateness and growth counted under the collapsed estimate must not carry over into the
        // hold.
        c.ladder.late_ms = 0;
        c.ladder.late_with_settle_ms = 0;
        reset_growth(c.ladder);
        HLOG_DEBUG(kQualityTarget,
                   "clean collapse held: the network's descent arms are masked and the budget comes from the capacity "
                   "evidence until the estimate returns",
                   {"anchor_kbps", j.anchor}, {"estimate_kbps", in.estimate_kbps},
                   {"down_dwell_ms", c.ladder.down_dwell.ms()});
    }
    if (trigger == ReanchorTrigger::OutageResume) {
        r.outage = OutageState{};
        // Only a brake that silence alone set is dropped here: the receiver's return removes its
        // cause. A brake with another cause stays.
        if (r.brake && r.brake->silence_only) {
            const std::uint32_t old_cap = r.brake->cap_kbps;
            r.brake.reset();
            // Asked for after the brake is gone, so the event and the log carry the budget without
            // it. The old cap had to be saved first for the same reason.
            const std::uint32_t budget = encoder_budget_kbps(c);
            HLOG_DEBUG(kQualityTarget,
                       "silence brake dropped: the receiver is back and clean, and congestion control is re-anchored "
                       "at the capacity evidence",
                       {"cap_kbps", old_cap}, {"budget_kbps", budget});
            r.brake_event = BrakeEvent{BrakeEventKind::Released,
                                       true,
                                       r.last_loss_pct.value_or(0) * 100.0f,
                                       r.last_rtt_ms,
                                       rtt_baseline(c),
                                       old_cap,
                                       budget,
                                       BrakeCause::Resumed};
        }
    }
}

// Expects rec.path_change to be filled, as judge_path_change leaves it when it returns a word. The
// record is copied and cleared at once, so one change leads to one re-probe.
void path_change_reanchor(QualityController& c, const TickInput& in, std::string_view on) {
    auto& rec = c.recovery;
    const PathChangeRecord pc = *rec.path_change;
    rec.path_change.reset();
    // The live estimate is carried over to the new path, raised to the loaded floor if it is
    // lower. The old path's evidence has no part in the value.
    const std::uint32_t kbps = std::max(c.policy.loaded_floor_kbps, in.estimate_kbps);
    const OpeningRestart o = reanchor_with_opening(c, ReanchorTrigger::PathChange, kbps, in.estimate_kbps);
    HLOG_DEBUG(kQualityTarget,
               "re-anchor decided: the media moved to a more direct path; pelago's opening probes run again on it "
               "from the live estimate, and the old path's capacity evidence is forgotten: the probe target is the "
               "ladder's ceiling for the new path's opening (opening_ms), then twice the restart value until the new "
               "path is measured",
               {"on", on}, {"from", path_kind_name(pc.from)}, {"to", path_kind_name(pc.to)},
               opt_field("old_rtt_ms", pc.old_rtt_ms), opt_field("new_rtt_min_ms", pc.new_rtt_min_ms),
               {"since_change_ms", pc.since_change.ms()}, {"kbps", kbps}, {"probe_cap_kbps", o.probe_cap_kbps},
               {"probe_target_kbps", o.probe_target_kbps}, {"probe_target_was_kbps", o.probe_target_was_kbps},
               {"opening_ms", c.policy.probe_opening_ms}, {"opening_was", o.opening_was},
               {"path_ms_was", o.path_ms_was}, {"best_estimate_forgotten_kbps", o.best_estimate_forgotten_kbps},
               {"capacity_forgotten_kbps", o.capacity_forgotten_kbps},
               {"informative_forgotten_kbps", o.informative_forgotten_kbps}, {"collapse_held", o.collapse_held});
    // Starts the spacing that judge_path_change checks, so a pair flapping between two paths isn't
    // probed at each turn.
    rec.since_path_reprobe = TickClock::zero();
}

// Runs only on ticks without a new re-anchor. The order of the three ends matters: a recovery
// clears the back-off even when trouble or the time limit falls on the same tick.
void run_collapse_hold(QualityController& c, const TickInput& in, const Judgement& j) {
    auto& rec = c.recovery;
    const auto& p = c.policy;
    if (!rec.collapse_hold) return;
    CollapseHold& h = *rec.collapse_hold;
    h.held.advance();
    std::optional<std::string_view> ended;
    const auto raise_backoff = [&] { rec.collapse_backoff = std::min(rec.collapse_backoff + 1, p.reanchor_backoff_max); };
    // Recovery needs a short queue as well as the estimate. With an anchor of 4000 and a
    // percentage of 200 the estimate has to reach 2000 while the queue age is at most 74 ms.
    if (in.queue_age_ms <= 74 && std::uint64_t{in.estimate_kbps} * h.divergence_pct >= std::uint64_t{h.anchor_kbps} * 100) {
        ended = "recovered";
        rec.collapse_backoff = 0;
    } else if (j.trouble) {
        ended = *j.trouble;
        // Loss and a brake lengthen the wait for the next clean collapse, as does expiry. Other
        // words end the hold but leave the spacing as it was.
        if (*j.trouble == "loss" || *j.trouble == "brake") raise_backoff();
    } else if (h.held.at_least_ms(p.clean_collapse_hold_ms)) {
        ended = "expired";
        raise_backoff();
    }
    if (!ended) return;
    const std::uint64_t spacing_ms = std::uint64_t{p.reanchor_every_ms} << std::min<std::uint32_t>(rec.collapse_backoff, 40);
    HLOG_DEBUG(kQualityTarget, "clean collapse released: the ordinary rules are back", {"ended", *ended},
               {"held_ms", h.held.ms()}, {"estimate_kbps", in.estimate_kbps}, {"anchor_kbps", h.anchor_kbps},
               {"queue_age_ms", in.queue_age_ms}, opt_field("rtt_ms", c.receiver.last_rtt_ms),
               opt_field("rtt_base_ms", rtt_baseline(c)), {"next_spacing_s", spacing_ms / 1000});
    rec.collapse_hold.reset();
}

// The words are more than log text: budget_against_evidence and run_recovery compare against them,
// so a renamed word has to be changed there too. The first match wins, and a running hold hides
// the rest.
std::string_view collapse_view(const QualityController& c, const Judgement& j) {
    if (c.recovery.collapse_hold) return "clean";
    if (!j.divergent) return "-";
    if (j.trouble) return *j.trouble;
    if (!j.heard) return "unheard";
    if (j.collapse_spaced) return j.demand ? "-" : "no-demand";
    return "spacing";
}

void budget_against_evidence(QualityController& c, const TickInput& in, const Judgement& j, std::string_view view) {
    auto& rec = c.recovery;
    if (view == "-" || view == "clean") {
        rec.budget_stays_logged = false;
        if (rec.budget_follows_estimate) {
            // rung_budget is read on both sides of the flag's change, so the log can show the
            // budget before and after the switch.
            const std::uint32_t from = rung_budget(c);
            rec.budget_follows_estimate = false;
            HLOG_DEBUG(kQualityTarget, "budget back on the evidence: the pacer no longer binds it below",
                       {"why", view == "clean" ? "re-anchored" : "estimate within reach of the evidence"},
                       {"from_kbps", from}, {"to_kbps", rung_budget(c)}, {"estimate_kbps", in.estimate_kbps},
                       {"anchor_kbps", j.anchor}, {"queue_age_ms", in.queue_age_ms});
        }
        return;
    }
    if (view == "rtt" || view == "loss" || view == "no-baseline" || view == "spacing") {
        // Separates a collapse after one of our own restarts from one the path brought about
        // alone. Either a reopening series is under way or the last re-anchor is under 8 s old.
        const bool ours_before = c.reopen.reopen_backoff != 0 || c.evidence.since_reanchor.under_ms(8000);
        // budget_stays_logged keeps this to one line per stretch; a short queue or another view
        // arms it again.
        if (!ours_before && in.queue_age_ms >= 75 && !rec.budget_follows_estimate && !rec.budget_stays_logged) {
            rec.budget_stays_logged = true;
            HLOG_DEBUG(kQualityTarget,
                       "budget stays on the evidence: the collapse is the path's own, with no restart of ours before "
                       "it, and pelago's recovery is what lifts its pacer",
                       {"refused", view}, {"estimate_kbps", in.estimate_kbps}, {"anchor_kbps", j.anchor},
                       {"since_reanchor_ms", c.evidence.since_reanchor.ms()}, {"queue_age_ms", in.queue_age_ms},
                       {"budget_kbps", rung_budget(c)});
        } else if (in.queue_age_ms <= 74) {
            rec.budget_stays_logged = false;
        } else if (ours_before && !rec.budget_follows_estimate) {
            const std::uint32_t from = rung_budget(c);
            // Once set, the flag outlives a queue that drains: under a refused view nothing here
            // clears it. It falls when the view turns to "-" or "clean", or with a re-anchor other
            // than a reopening.
            rec.budget_follows_estimate = true;
            HLOG_DEBUG(kQualityTarget,
                       "budget follows the estimate: pelago's pacer drains at it, our queue says it binds, and the "
                       "re-anchor that would lift it is refused, so a budget from the evidence would only queue here",
                       {"refused", view}, {"from_kbps", from}, {"to_kbps", rung_budget(c)},
                       {"estimate_kbps", in.estimate_kbps}, {"anchor_kbps", j.anchor},
                       {"informative_kbps", c.evidence.informative_kbps}, {"capacity_kbps", c.evidence.capacity_kbps},
                       {"queue_age_ms", in.queue_age_ms});
        }
        return;
    }
    // Views such as "unheard" or "no-demand" leave the budget's choice as it stands and only arm
    // the log line again.
    rec.budget_stays_logged = false;
}

}  // namespace

std::string_view trigger_name(ReanchorTrigger t) {
    switch (t) {
        case ReanchorTrigger::PauseResume: return "pause-resume";
        case ReanchorTrigger::CleanCollapse: return "clean-collapse";
        case ReanchorTrigger::OutageResume: return "outage-resume";
        case ReanchorTrigger::DrainResume: return "drain-resume";
        case ReanchorTrigger::IdleClimb: return "idle-climb";
        case ReanchorTrigger::HoldResume: return "hold-resume";
        case ReanchorTrigger::PathChange: return "path-change";
        // Without a default the compiler can point out an enumerator that was added but not named
        // here; the return after the switch covers this case.
        case ReanchorTrigger::Reopen: break;
    }
    return "reopen";
}

std::string_view path_kind_name(PathKind k) {
    switch (k) {
        case PathKind::Relay: return "relay";
        case PathKind::Reflexive: return "reflexive";
        case PathKind::Host: return "host";
        case PathKind::Unknown: break;
    }
    return "unknown";
}

// The gauge can't simply be cast: its numbers are one above the enum's, so gauge 1 would turn from
// Relay into Reflexive.
PathKind path_kind_of_gauge(std::uint8_t gauge) {
    switch (gauge) {
        case 1: return PathKind::Relay;
        case 2: return PathKind::Reflexive;
        case 3: return PathKind::Host;
        default: return PathKind::Unknown;
    }
}

// Takes the evidence as it is at the call. A caller that has already cleared it must put the
// earlier capacity back, as reanchor_with_opening does.
ReanchorRecord make_reanchor_record(const QualityController& c, ReanchorTrigger trigger, std::uint32_t kbps,
                                    std::uint32_t estimate_kbps, std::optional<std::uint32_t> probe_cap_kbps) {
    return ReanchorRecord{c.receiver.last_rtt_ms, rtt_baseline(c), last_loss_pct(c), probe_cap_kbps,
                          kbps,                  estimate_kbps,   c.evidence.evidence_kbps(), trigger};
}

// Only fresh reports with a round trip count, and only while a change is being judged. The minimum
// is kept, so one slow report doesn't hide a faster path.
void note_path_change_report(QualityController& c, const TickInput& in) {
    auto& pc = c.recovery.path_change;
    if (!pc || !in.report || !in.report->fresh || !in.report->rtt_ms) return;
    const std::uint32_t rtt = *in.report->rtt_ms;
    pc->new_rtt_min_ms = pc->new_rtt_min_ms ? std::min(*pc->new_rtt_min_ms, rtt) : rtt;
    if (pc->new_reports != UINT32_MAX) ++pc->new_reports;
}

// Restarts the estimator as if the session were opening, for a new path or a reopening, and
// returns the replaced values for the caller's log. The spacing clocks particular to each trigger
// are left to the caller.
OpeningRestart reanchor_with_opening(QualityController& c, ReanchorTrigger trigger, std::uint32_t kbps,
                                     std::uint32_t estimate_kbps) {
    auto& e = c.evidence;
    auto& r = c.receiver;
    auto& rec = c.recovery;
    auto& probe = c.probe;
    OpeningRestart o;
    // Kept because a path change zeroes the evidence below, while the record is meant to show what
    // it was at the decision.
    const std::uint32_t evidence_before = e.evidence_kbps();
    // Only a new path makes the old measurements void. A reopening stays on the same path and
    // keeps them, so its two forgotten capacity values are reported as 0.
    if (trigger == ReanchorTrigger::PathChange) {
        o.capacity_forgotten_kbps = e.capacity_kbps;
        o.informative_forgotten_kbps = e.informative_kbps;
        e.capacity_kbps = 0;
        e.informative_kbps = 0;
        e.informative_only_opening = false;
        e.loaded_streak = TickClock::zero();
        e.since_loaded = TickClock::none();
        e.carried_egress_kbps = 0;
        r.pending_kbps = 0;
        r.open_kbps = 0;
        probe.capacity_evidence_seen = false;
        probe.capacity_peak_kbps = 0;
        rec.collapse_backoff = 0;
    }
    o.opening_was = probe.probe_opening;
    o.path_ms_was = probe.path_ms.ms();
    probe.probe_opening = true;
    probe.path_ms = TickClock::zero();
    o.best_estimate_forgotten_kbps = e.best_estimate_kbps;
    e.best_estimate_kbps = kbps;
    o.probe_target_was_kbps = probe.probe_sent_kbps;
    // Asked for after the opening, the best estimate and, on a new path, the evidence have been
    // reset, so the ceiling is worked out from the new state. The cap is twice that, for instance
    // 12000 for a target of 6000.
    o.probe_target_kbps = probe_ceiling_kbps(c.policy, price_inputs(c));
    o.probe_cap_kbps = saturated_u32(std::uint64_t{o.probe_target_kbps} * 2);
    rec.pending_reanchor_kbps = kbps;
    ReanchorRecord record = make_reanchor_record(c, trigger, kbps, estimate_kbps, o.probe_cap_kbps);
    record.capacity_kbps = evidence_before;
    rec.last_reanchor = record;
    e.since_reanchor = TickClock::zero();
    e.pause_resume_window = TickClock::zero();
    o.collapse_held = rec.collapse_hold.has_value();
    rec.collapse_hold.reset();
    // A reopening lets the budget follow the estimate through the new opening; a path change puts
    // it back on the evidence's side.
    rec.budget_follows_estimate = trigger == ReanchorTrigger::Reopen;
    probe.path_reprobe_pending = true;
    return o;
}

// Expects the tick's capacity evidence to be up to date. Re-anchors are tried in a fixed order,
// path change first, and the first that fits ends the search, so one tick can't overwrite a
// pending rate with a second one.
void run_recovery(QualityController& c, const TickInput& in) {
    const std::optional<std::string_view> path_on = judge_path_change(c);
    note_divergence(c, in);
    const Judgement j = judge(c, in);
    outage_over(c, in, j);
    // Called even when a path change will win, because it also advances the reopening's clocks and
    // back-off.
    const std::string_view reopen_view = judge_reopening(c, in);
    bool decided = false;
    if (path_on) {
        path_change_reanchor(c, in, *path_on);
        // A due reopening steps back for any of the three common re-anchors, which restart from
        // evidence instead of running the opening again.
        decided = true;
    } else if (reopen_view == "due" && !j.pause_resume && !j.outage_resume && !j.clean_collapse) {
        const std::uint32_t kbps = std::max(in.estimate_kbps, kPeerStartEstimateKbps);
        const OpeningRestart o = reanchor_with_opening(c, ReanchorTrigger::Reopen, kbps, in.estimate_kbps);
        note_reopen(c, in, kbps, o);
        decided = true;
    } else if (j.pause_resume) {
        common_reanchor(c, in, j, ReanchorTrigger::PauseResume);
        decided = true;
    } else if (j.outage_resume) {
        common_reanchor(c, in, j, ReanchorTrigger::OutageResume);
        decided = true;
    } else if (j.clean_collapse) {
        common_reanchor(c, in, j, ReanchorTrigger::CleanCollapse);
        decided = true;
    }
    // Skipped after a decision, so a hold begun this tick isn't aged or ended by judgements made
    // before it.
    if (!decided) run_collapse_hold(c, in, j);
    c.evidence.pause_resume_window.count_down();
    // A re-anchor has reset the spacing clock and may have started or ended a hold, so the earlier
    // judgement no longer describes the state that the view and the budget are taken from.
    const Judgement after = decided ? judge(c, in) : j;
    const std::string_view view = collapse_view(c, after);
    if (view != c.recovery.collapse_view) {
        if (view == "-" || view == "clean" || view == "no-demand") {
            HLOG_TRACE(kQualityTarget, "collapse view", {"from", c.recovery.collapse_view}, {"to", view},
                       {"estimate_kbps", in.estimate_kbps}, {"capacity_kbps", c.evidence.evidence_kbps()});
        } else {
            HLOG_DEBUG(kQualityTarget, "estimate under half the capacity evidence, not treated as a clean collapse",
                       {"refused", view}, {"estimate_kbps", in.estimate_kbps}, {"anchor_kbps", after.anchor},
                       opt_field("rtt_ms", c.receiver.last_rtt_ms), opt_field("rtt_base_ms", rtt_baseline(c)),
                       opt_pct("loss_pct", last_loss_pct(c)), {"brake", brake_word(c)});
        }
        c.recovery.collapse_view = std::string(view);
    }
    budget_against_evidence(c, in, after, view);
}

}  // namespace halvern::core::quality
