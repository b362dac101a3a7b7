#include "core/session/quality_task/control_task.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/interval.hpp"
#include "base/time.hpp"
#include "core/quality/quality/pin.hpp"
#include "core/session/summary/summary.hpp"

namespace halvern::core::control {
namespace {

constexpr std::string_view kQualityTarget = "halvern_core::quality";
constexpr std::string_view kHoldTarget = "halvern_core::bg_hold";
constexpr std::uint32_t kMinKbps = 120;

using quality::format_rung;
using quality::opt_field;
using quality::PathKind;
using quality::ReanchorTrigger;
using summary::EpisodeKind;

std::uint32_t sat32(std::uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v); }

// The growth of a cumulative counter since its last reading; 0 when it
// went backwards.
std::uint64_t delta(std::uint64_t now, std::uint64_t& prev) {
    const std::uint64_t d = now >= prev ? now - prev : 0;
    prev = now;
    return d;
}

std::uint64_t whole_secs(base::Duration d) {
    if (d <= base::Duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

using base::whole_ms;

std::string_view restart_cause(std::uint8_t code) {
    switch (code) {
        case 1: return "capture_lost";
        case 2: return "capture_stalled";
        case 3: return "encoder_error";
        case 4: return "encoder_stalled";
        default: return "-";
    }
}

std::string size_text(quality::PictureSize s) { return fmt::format("{}x{}", s.width, s.height); }

std::string_view reanchor_sentence(std::optional<ReanchorTrigger> t) {
    switch (t.value_or(ReanchorTrigger::PauseResume)) {
        case ReanchorTrigger::PauseResume:
            return "bwe re-anchor requested: motion resumed after an application-limited pause, and the estimate our "
                   "silence collapsed is under half the capacity evidence";
        case ReanchorTrigger::CleanCollapse:
            return "bwe re-anchor requested: the estimate collapsed to under half the capacity evidence while the "
                   "receiver reports the path clean";
        case ReanchorTrigger::OutageResume:
            return "bwe re-anchor requested: the receiver is back after an outage and reports the path clean, and the "
                   "estimate the outage left is under two thirds of the capacity evidence";
        case ReanchorTrigger::DrainResume:
            return "bwe re-anchor requested: drain mode is over and the estimate our silence left is under the resume "
                   "budget";
        case ReanchorTrigger::IdleClimb:
            return "bwe re-anchor requested: the ladder climbs on an idle screen on the capacity evidence, and the "
                   "estimate our silence left is under half of it";
        case ReanchorTrigger::HoldResume:
            return "bwe re-anchor requested: a background hold is over; pelago is restarted right before the resumed "
                   "video's first frame, at the capacity evidence from before the hold or its estimate, whichever is "
                   "larger, so its acknowledged rate is the video's and not the hold's padding";
        case ReanchorTrigger::PathChange:
            return "bwe re-anchor requested: the media moved to a more direct path; pelago's opening probes run again "
                   "on it from the live estimate, up to twice the probe target (probe_cap_kbps)";
        case ReanchorTrigger::Reopen: break;
    }
    return "bwe re-anchor requested: the estimate has been stuck far under what this session carried while the "
           "receiver sees no queue on the path; pelago's opening runs again from the estimate, up to twice the probe "
           "target (probe_cap_kbps)";
}

log::Field opt_pct(std::string_view name, std::optional<float> v) {
    return v ? log::Field(name, quality::fixed2(*v)) : log::Field(name, "-");
}

}  // namespace

std::string_view refusal_text(base::rt::SendFailure why) {
    return why == base::rt::SendFailure::closed ? "channel closed" : "no available capacity";
}

ControlTask::ControlTask(ControlTaskSetup setup) : s_(std::move(setup)) {
    last_desired_kbps_ = s_.first_desired_kbps;
    s_.hold_tracker.session = s_.session;
    path_kind_seen_ = s_.first_path_kind;
}

void ControlTask::start(base::Instant now) {
    line_clock_.last_line = now;
    // The lowest height is only ever lowered: it starts at the start rung.
    std::uint32_t zero = 0;
    s_.counters->lowest_height.compare_exchange_strong(zero, quality::current_rung(s_.controller).max_h, relaxed);
}

std::optional<quality::TickInput> ControlTask::gather_figures(base::Instant now, bool frozen) {
    auto& t = *s_.targets;
    auto& k = *s_.counters;
    auto& g = *s_.gauges;
    auto& in = *s_.inputs;
    quality::TickInput tick;

    // The encoder's floor and the queue's age.
    std::uint64_t est = in.estimate_kbps.load(relaxed);
    if (est > 390'451'572) est = UINT32_MAX;
    const std::uint32_t floor =
        std::max({kMinKbps, g.peer_floor_kbps.load(relaxed), sat32(est * 11 / 10)});
    t.encoder_floor_kbps.store(floor, relaxed);
    const std::uint32_t queue_age = g.send_queue_age_ms.load(relaxed);
    t.send_queue_age_ms.store(queue_age, relaxed);

    // What the tick produced and what left.
    const std::uint64_t bits = delta(k.encoded_bytes.load(relaxed), prev_.bytes_sent) * 8;
    const std::uint64_t key_bits = delta(k.keyframe_bytes.load(relaxed), prev_.keyframe_bytes) * 8;
    const std::uint64_t egress_bits = delta(g.bytes_sent.load(relaxed), prev_.egress_bytes) * 8;
    tick.produced_kbps = sat32((bits > key_bits ? bits - key_bits : 0) / 200);
    tick.egress_kbps = sat32(egress_bits / 200);
    const std::uint64_t qp_sum = delta(k.delta_qp_sum.load(relaxed), prev_.qp_sum);
    const std::uint64_t qp_frames = delta(k.delta_qp_count.load(relaxed), prev_.qp_frames);
    tick.has_frame_stats = qp_frames > 0;
    if (tick.has_frame_stats) tick.frame_qp = static_cast<float>(qp_sum) / static_cast<float>(qp_frames);
    tick.qp_frames = sat32(qp_frames);
    const std::uint64_t encode_us = delta(k.encode_time_sum_us.load(relaxed), prev_.encode_us);
    const std::uint64_t encodes = delta(k.encode_calls.load(relaxed), prev_.encodes);
    tick.encode_ms = encodes == 0 ? 0.0f : static_cast<float>(encode_us) / static_cast<float>(encodes) / 1000.0f;
    const std::uint32_t budget = t.budget_kbps.load(relaxed);
    tick.spend = budget == 0 ? 0.0f : static_cast<float>(static_cast<double>(bits) / (budget * 200.0));
    tick.fps = static_cast<float>(std::max<std::uint32_t>(t.rung_frame_rate.load(relaxed), 1));
    tick.drop = static_cast<float>(t.drop_ratio.load(relaxed)) / 100.0f;
    tick.estimate_kbps = static_cast<std::uint32_t>(std::min<std::uint64_t>(in.estimate_kbps.load(relaxed), UINT32_MAX));
    tick.queue_age_ms = queue_age;
    tick.encoder_floor_kbps = floor;
    tick.max_qp = s_.max_qp;

    dropper_warning(now, frozen, tick);

    // A new stats interval carries the receiver's report.
    const EgressReport report = in.egress.latest();
    if (report.interval != prev_.stats_interval) {
        prev_.stats_interval = report.interval;
        quality::ReceiverReport r;
        if (report.rtt_ms != kNoneCell) r.rtt_ms = report.rtt_ms;
        r.fresh = report.loss_hundredths_pct != kNoneCell;
        r.loss = r.fresh ? static_cast<float>(report.loss_hundredths_pct) / 10000.0f : 0.0f;
        r.nacks = sat32(delta(report.nacks, prev_.nacks));
        r.packets = r.fresh ? sat32(report.loss_packets) : 0;
        tick.report = r;
    }
    first_figures_ = false;
    return tick;
}

void ControlTask::dropper_warning(base::Instant now, bool frozen, const quality::TickInput& in) {
    if (frozen || in.drop <= 0.1f) {
        dropper_since_.reset();
        return;
    }
    if (!dropper_since_) dropper_since_ = now;
    if (whole_secs(now - *dropper_since_) < 3) return;
    if (last_dropper_warning_ && whole_secs(now - *last_dropper_warning_) < 10) return;
    last_dropper_warning_ = now;
    const auto& t = *s_.targets;
    HLOG_WARN(kAgentTarget, "rate control is not holding the rate: the frame dropper is, by throwing frames away",
              {"drop_ratio", quality::fixed2(t.drop_ratio.load(relaxed) / 100.0)},
              {"fullness", quality::fixed2(t.fullness.load(relaxed) / 100.0)},
              {"budget_kbps", t.budget_kbps.load(relaxed)}, {"produced_kbps", in.produced_kbps},
              {"rung", format_rung(quality::current_rung(s_.controller))});
}

void ControlTask::price_source() {
    auto& c = s_.controller;
    const quality::PictureSize seen{s_.targets->source_width.load(relaxed), s_.targets->source_height.load(relaxed)};
    if (seen.width == 0 || seen.height == 0) return;
    if (seen != c.priced) {
        HLOG_DEBUG(kQualityTarget, "ladder priced against a new source size", {"from", size_text(c.priced)},
                   {"to", size_text(seen)});
        c.priced = seen;
        c.source = seen;
        c.profile_rule_judged = false;
    }
    if (c.profile_rule_judged) return;
    c.profile_rule_judged = true;
    const auto& p = c.policy;
    const quality::Rung& top = p.ladder.front();
    const double climb = static_cast<double>(quality::quality_price_kbps(p, c.choice, seen, top)) * p.up_headroom;
    const std::uint32_t ceiling = std::min(std::max(quality::absorb_cap_kbps(p, seen, top), 600u), 12000u);
    if (climb > ceiling) {
        HLOG_DEBUG(kQualityTarget,
                   "quality profile: the probe ceiling on this source is under the top rung's climb price; padding "
                   "alone cannot lift the estimate that far",
                   {"rule", "probe_ceiling_reaches_top_rung"}, {"source", size_text(seen)});
    }
}

void ControlTask::path_change() {
    auto& c = s_.controller;
    const std::uint32_t changes = s_.gauges->path_changes.load(relaxed);
    const PathKind kind = quality::path_kind_of_gauge(s_.gauges->path_kind.load(relaxed));
    if (changes == path_changes_seen_) {
        path_kind_seen_ = kind;
        return;
    }
    const auto base = quality::rtt_baseline(c);
    HLOG_DEBUG(kAgentTarget,
               "the transport reports the media path changed: the controller's round-trip baseline starts over, and a "
               "more direct pair is probed again",
               {"session", s_.session}, {"changes", changes - path_changes_seen_}, {"total", changes},
               {"from", quality::path_kind_name(path_kind_seen_)}, {"to", quality::path_kind_name(kind)},
               opt_field("rtt_base_ms", base));
    path_changes_seen_ = changes;
    const std::optional<std::uint32_t> old_rtt = base ? base : c.receiver.last_rtt_ms;
    quality::reset_rtt_baseline(c, "transport", quality::PathAfterReset::New);
    quality::hold_brake_as_silence(c, "transport");
    quality::forget_drain_reference(c, "transport");
    const bool known = path_kind_seen_ != PathKind::Unknown && kind != PathKind::Unknown;
    const auto directness = [](PathKind k) { return static_cast<int>(k); };
    std::string_view line;
    if (known && directness(kind) < directness(path_kind_seen_)) {
        c.recovery.path_change.reset();
        line = "media path change to a less direct pair: no re-probe, the estimate carries over as before";
    } else {
        c.recovery.path_change = quality::PathChangeRecord{old_rtt, std::nullopt, {}, 0, path_kind_seen_, kind};
        line = known && directness(kind) > directness(path_kind_seen_)
                   ? "media path change to a more direct pair: pelago's opening probes are run again on it on the next "
                     "tick"
                   : "media path change: re-probed if the new path's round trip comes in at most half the old one's";
    }
    HLOG_DEBUG(kQualityTarget, std::string(line), {"why", "transport"}, {"from", quality::path_kind_name(path_kind_seen_)},
               {"to", quality::path_kind_name(kind)}, opt_field("old_rtt_ms", old_rtt),
               {"judge_ms", c.policy.path_judge_window_ms});
    if (s_.summary) s_.summary->note_episode(last_now_, EpisodeKind::PathChange, quality::path_kind_name(kind));
    path_kind_seen_ = kind;
}

void ControlTask::capture_restarts(base::Instant now) {
    const std::uint32_t restarts = s_.capture_record->restarts.load(relaxed);
    if (restarts == restarts_seen_) return;
    const std::string_view cause = restart_cause(s_.capture_record->last_restart_cause.load(relaxed));
    const std::uint32_t merged = restarts > restarts_seen_ ? restarts - restarts_seen_ : 0;
    if (merged > 1) {
        HLOG_DEBUG(kAgentTarget,
                   "summary: several capture restarts within one control tick; one capture_restart episode stands for "
                   "them (the last one's cause)",
                   {"session", s_.session}, {"merged", merged}, {"total", restarts}, {"cause", cause});
    }
    restarts_seen_ = restarts;
    if (s_.summary) {
        s_.summary->note_episode(now, EpisodeKind::CaptureRestart,
                                 cause == "-" ? std::nullopt : std::optional<std::string_view>(cause));
    }
}

void ControlTask::delivery_inputs(base::Instant now) {
    auto& c = s_.controller;
    const std::uint64_t encoded = s_.counters->frames_encoded.load(relaxed);
    const std::uint64_t withheld = s_.gauges->frames_withheld.load(relaxed);
    c.delivery_sample = quality::DeliverySample{encoded > withheld ? encoded - withheld : 0,
                                                s_.counters->encoded_bytes.load(relaxed)};
    if (!s_.viewer_delivery) return;
    const auto& v = *s_.viewer_delivery;
    const std::uint64_t seq = v.seq.load(std::memory_order_acquire);
    if (seq == prev_.viewer_seq) return;
    prev_.viewer_seq = seq;
    quality::ViewerDeliveryReport r;
    const std::uint64_t plus_one = v.viewer_ms_plus_one.load(relaxed);
    if (plus_one != 0) r.viewer_ms = plus_one - 1;
    const auto since_start = now > s_.session_start ? now - s_.session_start : base::Duration::zero();
    const auto us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_start).count());
    const std::uint64_t arrival = v.arrival_us.load(relaxed);
    r.age_us = us > arrival ? us - arrival : 0;
    r.received = v.received.load(relaxed);
    c.drain.viewer_report = r;
}

void ControlTask::hold_bitrate() {
    auto& note = s_.hold_tracker.hold_bitrate;
    std::optional<std::uint32_t> kbps;
    if (note.stage == bg_hold::HoldBitrateNote::Stage::asked) {
        kbps = bg_hold::HOLD_DESIRED_KBPS;
    } else if (note.stage == bg_hold::HoldBitrateNote::Stage::none && note.restore) {
        kbps = *note.restore;
    }
    if (!kbps) return;
    auto sent = s_.peer.try_send(SetBitrate{*kbps});
    if (sent) {
        bg_hold::note_hold_desired_bitrate(note, *kbps);
        last_desired_kbps_ = *kbps;
        return;
    }
    if (note.offer_again) return;
    note.offer_again = true;
    HLOG_DEBUG(kHoldTarget, "background hold: the peer refused the desired bitrate; offered again every tick",
               {"desired_kbps", *kbps}, {"error", refusal_text(sent.error().why)});
}

void ControlTask::page_visibility() {
    const bool hidden = s_.hold->phase_code() != bg_hold::PhaseCode::visible;
    if (hidden == visibility_sent_) return;
    auto sent = s_.peer.try_send(ViewerVisibility{hidden});
    if (!sent) {
        if (visibility_refusal_noted_) return;
        visibility_refusal_noted_ = true;
        HLOG_DEBUG(kHoldTarget, "viewer page state refused by the peer (its control queue is full); offered again every tick",
                   {"session", s_.session}, {"hidden", hidden}, {"error", refusal_text(sent.error().why)});
        return;
    }
    visibility_sent_ = hidden;
    visibility_refusal_noted_ = false;
    const auto& r = s_.controller.receiver;
    const bool silent = r.feedback_seen && r.silent_intervals >= s_.controller.policy.brake_stale_reports;
    HLOG_DEBUG(kHoldTarget,
               fmt::format("viewer page {} told to the transport: its cursor channel {}", hidden ? "hidden" : "visible",
                           hidden ? "may hold heartbeats and cursor reports once the viewer's SCTP stops acknowledging "
                                    "(the page asleep), and kicks when it is back"
                                  : "holds nothing on its account: what it held is written now"),
               {"session", s_.session}, {"hidden", hidden}, {"held", s_.hold->held()},
               silent ? log::Field("receiver_silent_ms", r.silent_for.ms()) : log::Field("receiver_silent_ms", "-"));
}

void ControlTask::publish_drain_flag() {
    const bool in_drain = s_.controller.drain.in_drain;
    const bool draining = in_drain && !sweep_armed();
    if (s_.targets->drain.exchange(draining) != draining) {
        HLOG_DEBUG(kAgentTarget, "drain flag published to the encode loop and the heartbeat", {"session", s_.session},
                   {"draining", draining});
    }
    if (in_drain && sweep_armed()) {
        HLOG_TRACE(kAgentTarget, "drain mode not applied: a calibration sweep owns the pipeline");
    }
}

void ControlTask::drain_events(base::Instant now, const quality::TickInput& in) {
    auto event = std::exchange(s_.controller.drain.event, std::nullopt);
    if (!event) return;
    const std::string rung = format_rung(quality::current_rung(s_.controller));
    if (event->kind == quality::DrainEvent::Kind::Entered) {
        if (s_.summary) s_.summary->begin_episode(now, EpisodeKind::Drain, event->by_silence ? "silence" : "rtt");
        HLOG_INFO(kAgentTarget,
                  "drain mode entered: the network path is holding a backlog of frames already sent, so nothing more "
                  "is encoded until it drains",
                  {"rtt_ms", event->rtt_ms}, opt_field("rtt_base_ms", event->ref_ms), {"enter_at_ms", event->line_ms},
                  {"by_silence", event->by_silence}, {"sent_kbps", event->sent_kbps},
                  {"budget_kbps", event->budget_kbps}, {"estimate_kbps", in.estimate_kbps},
                  {"queue_age_ms", in.queue_age_ms}, {"rung", rung});
        return;
    }
    if (s_.summary) s_.summary->end_episode(now, EpisodeKind::Drain);
    s_.keyframe_wanted->store(true);
    HLOG_INFO(kAgentTarget, "drain mode left: resuming with a keyframe at a conservative budget", {"why", event->why},
              opt_field("rtt_ms", event->exit_rtt_ms), {"exit_below_ms", event->exit_below_ms},
              {"held_ms", event->held_ms}, {"peak_rtt_ms", event->peak_rtt_ms}, {"reports", event->reports},
              {"resume_kbps", event->resume_kbps}, {"estimate_kbps", in.estimate_kbps}, {"rung", rung});
}

void ControlTask::probe_target() {
    auto& c = s_.controller;
    const auto target = std::exchange(c.probe.probe_target_request, std::nullopt);
    if (!target) return;
    auto sent = s_.peer.try_send(SetBitrate{*target});
    if (!sent) {
        if (probe_refusal_noted_) return;
        probe_refusal_noted_ = true;
        HLOG_DEBUG(kAgentTarget,
                   fmt::format("bwe probe target refused by the peer ({}); retrying every tick",
                               refusal_text(sent.error().why)),
                   {"desired_kbps", *target});
        return;
    }
    HLOG_DEBUG(kAgentTarget, "bwe probe target sent", {"from_kbps", last_desired_kbps_}, {"desired_kbps", *target},
               {"capacity_kbps", c.evidence.evidence_kbps()}, {"opening", c.probe.probe_opening},
               {"evidence", c.probe.capacity_evidence_seen}, {"best_estimate_kbps", c.evidence.best_estimate_kbps},
               {"estimate_kbps", c.ladder.live_estimate_kbps});
    c.probe.probe_sent_kbps = *target;
    c.probe.since_probe_move = quality::TickClock::zero();
    bg_hold::note_hold_desired_bitrate(s_.hold_tracker.hold_bitrate, *target);
    last_desired_kbps_ = *target;
    probe_refusal_noted_ = false;
}

void ControlTask::reanchor(const quality::TickInput& in) {
    auto& c = s_.controller;
    const auto& note = s_.hold_tracker.hold_bitrate;
    // A hold's desired bitrate still on its way keeps the re-anchor waiting.
    if (note.restore || note.stage != bg_hold::HoldBitrateNote::Stage::none) return;
    const auto kbps = std::exchange(c.recovery.pending_reanchor_kbps, std::nullopt);
    if (!kbps) return;
    const auto& last = c.recovery.last_reanchor;
    const std::optional<ReanchorTrigger> trigger = last ? std::optional(last->trigger) : std::nullopt;
    const std::string trigger_text = trigger ? std::string(quality::trigger_name(*trigger)) : std::string("-");
    if (sweep_armed()) {
        HLOG_DEBUG(kAgentTarget, "bwe re-anchor not sent: a calibration sweep owns the actuators", {"kbps", *kbps},
                   {"trigger", trigger_text});
        quality::take_back_reopen_backoff(c);
        return;
    }
    const bool before_frame = trigger == ReanchorTrigger::HoldResume;
    const std::optional<std::uint32_t> cap = last ? last->probe_cap_kbps : std::nullopt;
    PeerControl message = before_frame ? PeerControl{ReanchorBeforeFrame{*kbps}}
                          : cap        ? PeerControl{ReanchorCapped{*kbps, *cap}}
                                       : PeerControl{Reanchor{*kbps}};
    auto sent = s_.peer.try_send(std::move(message));
    if (!sent) {
        HLOG_WARN(kAgentTarget, "bwe re-anchor dropped: the peer's control channel refused it", {"kbps", *kbps},
                  {"trigger", trigger_text}, {"error", refusal_text(sent.error().why)});
        quality::take_back_reopen_backoff(c);
        return;
    }
    const double ratio = static_cast<double>(*kbps) / std::max<std::uint32_t>(in.estimate_kbps, 1);
    HLOG_INFO(kAgentTarget, std::string(reanchor_sentence(trigger)), {"trigger", trigger_text}, {"kbps", *kbps},
              {"at_next_frame", before_frame}, opt_field("probe_cap_kbps", cap), {"estimate_kbps", in.estimate_kbps},
              {"ratio", quality::fixed2(ratio)},
              last ? log::Field("capacity_kbps", last->capacity_kbps) : log::Field("capacity_kbps", "-"),
              opt_field("rtt_ms", last ? last->rtt_ms : std::nullopt),
              opt_field("rtt_base_ms", last ? last->rtt_base_ms : std::nullopt),
              opt_pct("loss_pct", last ? last->loss_pct : std::nullopt), {"spend_ratio", quality::fixed2(in.spend)},
              {"rung", format_rung(quality::current_rung(c))});
}

void ControlTask::brake_events(base::Instant now, const quality::TickInput& in) {
    auto event = std::exchange(s_.controller.receiver.brake_event, std::nullopt);
    if (!event) return;
    using quality::BrakeCause;
    using quality::BrakeEventKind;
    std::string_view word;
    std::string_view message;
    switch (event->kind) {
        case BrakeEventKind::Engaged:
            word = "engaged";
            if (s_.summary) s_.summary->begin_episode(now, EpisodeKind::Brake, quality::brake_cause_name(event->cause));
            message = event->cause == BrakeCause::Drain
                          ? "brake engaged: drain mode is over, so the budget resumes at a conservative share of what "
                            "the receiver last confirmed, and releases as it reports the path clean"
                          : "brake engaged: the receiver reports the link is not carrying what we send, so the budget "
                            "is cut below the estimate";
            break;
        case BrakeEventKind::Tightened:
            word = "tightened";
            if (last_tightened_line_ && now - *last_tightened_line_ < std::chrono::seconds(5)) {
                ++tightened_suppressed_;
                return;
            }
            last_tightened_line_ = now;
            message = "brake tightened: the next report still says the link is not carrying it";
            break;
        case BrakeEventKind::Released:
            word = "released";
            if (s_.summary) s_.summary->end_episode(now, EpisodeKind::Brake);
            message = event->cause == BrakeCause::Resumed
                          ? "brake released: it was set by silence alone, and the receiver is back and reports the "
                            "path clean; congestion control is re-anchored at the capacity evidence"
                          : "brake released: the ceiling has grown back to what the estimate allows";
            break;
    }
    HLOG_INFO(kAgentTarget, std::string(message), {"brake", word}, {"cause", quality::brake_cause_name(event->cause)},
              event->fresh ? log::Field("loss_pct", quality::fixed2(event->loss_pct)) : log::Field("loss_pct", "-"),
              opt_field("rtt_ms", event->rtt_ms), opt_field("rtt_base_ms", event->rtt_base_ms),
              {"budget_before_kbps", event->budget_before_kbps}, {"budget_after_kbps", event->budget_after_kbps},
              {"estimate_kbps", in.estimate_kbps}, {"rung", format_rung(quality::current_rung(s_.controller))},
              {"suppressed", tightened_suppressed_});
    tightened_suppressed_ = 0;
}

void ControlTask::quality_changed(base::Instant now, const quality::Rung& rung, const quality::TickInput& in) {
    const auto& c = s_.controller;
    HLOG_INFO(kAgentTarget, "quality changed", {"rung", format_rung(rung)}, {"estimate_kbps", in.estimate_kbps},
              {"avg_qp", in.has_frame_stats ? quality::fixed1(in.frame_qp) : std::string("-")},
              {"queue_age_ms", in.queue_age_ms}, {"encode_ms", quality::fixed1(in.encode_ms)},
              {"spend_ratio", quality::fixed2(in.spend)}, {"reason", c.ladder.move_reason});
    s_.targets->rung_height_bound.store(rung.max_h, relaxed);
    s_.targets->rung_frame_rate.store(rung.fps, relaxed);
    s_.counters->quality_changes.fetch_add(1, relaxed);
    std::uint32_t seen = s_.counters->lowest_height.load(relaxed);
    while (rung.max_h < seen && !s_.counters->lowest_height.compare_exchange_weak(seen, rung.max_h, relaxed)) {
    }
    if (s_.summary) s_.summary->note_episode(now, EpisodeKind::RungChange, c.ladder.move_reason);
}

void ControlTask::encoder_budget() {
    s_.targets->budget_kbps.store(quality::encoder_budget_kbps(s_.controller), relaxed);
}

bool ControlTask::tick(base::Instant now) {
    last_now_ = now;
    // 1. The end.
    if (s_.session_ending->load()) {
        end(now);
        return false;
    }
    auto& c = s_.controller;
    // 2. The viewer's page.
    const quality::PageVerdict verdict = quality::judge_viewer_page(
        s_.hold_tracker, *s_.hold, c, now, s_.inputs->estimate_kbps.load(relaxed), last_desired_kbps_);
    const bool frozen = verdict.frozen();
    // 3, 4. The hold's desired bitrate and the page's visibility.
    hold_bitrate();
    page_visibility();
    // 5, 6. The calibration sweep and the viewer's pin.
    calibration_step(now);
    pin_step(now);
    // 7 to 11. The tick's figures, the source size, path changes, capture
    // restarts and the delivery inputs.
    const quality::TickInput in = *gather_figures(now, frozen);
    price_source();
    path_change();
    capture_restarts(now);
    delivery_inputs(now);
    // 12. The quality tick.
    std::optional<quality::Rung> decision;
    if (!frozen) {
        decision = quality::quality_tick(c, in);
    } else if (in.report) {
        HLOG_TRACE(kAgentTarget, "receiver report not read: the controller is frozen for a background hold");
    }
    // 13 to 18. Carrying the decisions out.
    publish_drain_flag();
    drain_events(now, in);
    probe_target();
    reanchor(in);
    brake_events(now, in);
    if (decision && !sweep_armed()) quality_changed(now, *decision, in);
    // 19. The pipeline second.
    if (++tick_count_ > 4) {
        tick_count_ = 0;
        pipeline_second(now, in, frozen);
    }
    // 20. The encoder's budget.
    if (!sweep_armed()) encoder_budget();
    return true;
}

void ControlTask::end(base::Instant now) {
    HLOG_DEBUG(kAgentTarget, "control task stopped: the session is ending", {"session", s_.session},
               {"rung", format_rung(quality::current_rung(s_.controller))},
               {"quality_changes", s_.counters->quality_changes.load(relaxed)},
               {"lowest_height", s_.counters->lowest_height.load(relaxed)});
    if (s_.hold_tracker.started_at) {
        HLOG_DEBUG(kHoldTarget, "the session ends during a background hold: nothing to resume",
                   {"held_ms", whole_ms(now - *s_.hold_tracker.started_at)});
    }
    const auto phase = s_.hold->phase_code();
    const auto watch = s_.hold->stopwatch_total_ms(now);
    const std::string_view phase_name = phase == bg_hold::PhaseCode::held    ? "held"
                                        : phase == bg_hold::PhaseCode::grace ? "grace"
                                                                             : "visible";
    HLOG_DEBUG(kHoldTarget,
               fmt::format("background hold: session totals{}",
                           phase == bg_hold::PhaseCode::held
                               ? " (the session ended during a hold; the open hold is counted to now)"
                               : ""),
               {"session", s_.session}, {"phase", phase_name}, {"holds", watch.count}, {"held_ms", watch.total_ms},
               {"vis_received", s_.hold->totals().vis_received});
    if (s_.summary && pipeline_seconds_pending_) s_.summary->flush_pipeline_seconds("the session ends");
}

base::rt::Awaitable<void> session_control_task(ControlTaskSetup setup, base::rt::Timers& timers) {
    ControlTask task(std::move(setup));
    base::rt::Interval every(timers, kControlPeriod, timers.now());
    task.start(timers.now());
    co_await every.tick();
    for (;;) {
        co_await every.tick();
        // A late tick delays the next one: the schedule restarts from here.
        every.reset();
        if (!task.tick(timers.now())) co_return;
    }
}

}  // namespace halvern::core::control
