// The control task's once-a-second account: the session's journal second,
// the summary's second and the "pipeline" line of capture, encoding,
// sending, the receiver's and the viewer's reports and the controller.

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/quality/quality/pin.hpp"
#include "core/session/quality_task/control_task.hpp"
#include "core/state/records/journal/sessions.hpp"

namespace halvern::core::control {
namespace {

// Gives the growth of a running total since the last call and moves the baseline to the new value.
// From 100 to 130 gives 30. A total that fell, say from 130 to 20, gives 0 instead of a huge
// wrapped number, and the next call counts from 20. Taking the same total twice in one second
// would give 0 the second time.
std::uint64_t grown(std::uint64_t now, std::uint64_t& prev) {
    const std::uint64_t d = now >= prev ? now - prev : 0;
    prev = now;
    return d;
}

log::Field dash(std::string_view name) { return log::Field(name, "-"); }

// A viewer figure's growth: "-" when it or its previous value is absent.
log::Field viewer_growth(std::string_view name, std::uint64_t now, std::uint64_t& prev, bool fresh) {
    // The baseline moves before the checks, so a second without a fresh report still updates it.
    // The first figure after an absent one shows "-", since there is nothing to subtract from.
    const std::uint64_t before = prev;
    prev = now;
    if (!fresh || now == viewer_report::kAbsent || before == viewer_report::kAbsent) return dash(name);
    return log::Field(name, now >= before ? now - before : 0);
}

std::string_view watchdog_word(std::uint8_t code) {
    static constexpr std::string_view kWords[] = {"ok",       "hidden", "blocked", "keyframe",
                                                  "reattach", "stalled", "replace", "reconnect"};
    // Codes start at 1, so 6 reads entry 5, "stalled". Zero and codes past 8 give "?"; the caller
    // below turns 0 into "-" before it gets here.
    if (code >= 1 && code <= 8) return kWords[code - 1];
    return "?";
}

log::Field tenths(std::string_view name, std::uint32_t v) {
    // Zero counts as no figure, so it prints as "-"; 253 prints as 25.3.
    return v == 0 ? dash(name) : log::Field(name, quality::fixed1(static_cast<double>(v) / 10.0));
}

}  // namespace

// A frozen second stays out of the journal but still reaches the summary and the log line. The
// totals in second_prev_ are left at this second's values, so the next call continues where this
// one stopped.
void ControlTask::pipeline_second(base::Instant now, const quality::TickInput& in, bool frozen) {
    auto& t = *s_.targets;
    auto& k = *s_.counters;
    auto& g = *s_.gauges;
    auto& inputs = *s_.inputs;
    auto& v = *s_.viewer_figures;
    auto& p = second_prev_;
    const auto& c = s_.controller;
    const quality::Rung rung = quality::current_rung(c);

    // 1. The second's counts; rates over the nominal second.
    const std::uint32_t offered = t.frames_offered.exchange(0, relaxed);
    const std::uint32_t early = t.frames_early.exchange(0, relaxed);
    // These totals are not cleared, so their growth is taken against second_prev_. Nothing is
    // divided by the elapsed time: 60 frames over a late two seconds print as 60.0.
    const std::uint64_t captured = grown(k.frames_received.load(relaxed), p.captured);
    const std::uint64_t encoded = grown(k.frames_encoded.load(relaxed), p.encoded);
    const std::uint64_t discarded = grown(g.frames_withheld.load(relaxed), p.discarded);
    const std::uint64_t bytes = grown(k.encoded_bytes.load(relaxed), p.bytes);

    // 2. The journal's second.
    const bool drain_published = t.drain.load(relaxed);
    if (s_.journal && !frozen) {
        // A second is weak in drain mode, below 16 fps, or at 360 lines and under when no viewer
        // pin is in force. A viewer who pinned 360 lines asked for them, so height does not count
        // against that second; a low frame rate still does.
        const bool weak = drain_published || rung.fps < 16 || (!quality::viewer_pin_in_force(c) && rung.max_h < 361);
        journal::count_session_second(*s_.journal, s_.session, weak, s_.game_status->get().game_mode,
                                      s_.clock->wall_unix_ms());
    }

    // 3, 4. Lateness, and the summary's second.
    const std::uint64_t counted_ms = summary::count_line_gap(line_clock_, now, s_.session);
    const std::uint64_t reports = v.reports.load(relaxed);
    // Any change in the report count makes the viewer's figures fresh. Without this check, old
    // figures would show as a growth of 0, as if the viewer had stood still.
    const bool viewer_fresh = reports != p.viewer_reports;
    p.viewer_reports = reports;
    if (s_.summary) {
        summary::PipelineLineFacts facts;
        facts.sent_frames = summary::line_sent_frames(encoded, discarded);
        facts.held = frozen;
        const auto phase = s_.hold->phase_code();
        facts.page_hidden = phase == bg_hold::PhaseCode::grace || phase == bg_hold::PhaseCode::held;
        // Keeps the height handed to the summary at 2 or more, even for a rung whose max_h is 0.
        facts.height = std::max<std::uint32_t>(rung.max_h, 2);
        const std::uint64_t presented = v.presented.load(relaxed);
        // This must run before the line below, where viewer_growth moves p.v_pres to the current
        // figure; afterwards the difference would be 0. When the report is stale or either figure
        // is absent, facts.presented keeps its initial value.
        if (viewer_fresh && presented != viewer_report::kAbsent && p.v_pres != viewer_report::kAbsent) {
            facts.presented = presented >= p.v_pres ? presented - p.v_pres : 0;
        }
        s_.summary->pipeline_line(now, counted_ms, facts);
        pipeline_seconds_pending_ = true;
    }

    // 5. The line.
    const EgressReport report = inputs.egress.latest();
    const std::uint32_t rtt = report.rtt_ms;
    const std::uint32_t loss = report.loss_hundredths_pct;
    const auto& r = c.receiver;
    const auto base_rtt = quality::rtt_baseline(c);
    const auto& d = c.drain.delivery.record;
    const capture::GameStatusRecord game = s_.game_status->get();
    const std::uint8_t wd = v.watchdog_step.load(relaxed);
    const std::uint64_t game_hold = grown(s_.game_status->held_frames_retained.load(relaxed), p.game_hold);
    const std::uint64_t game_retain = grown(s_.game_status->frames_retained.load(relaxed), p.game_retain);
    std::optional<std::uint64_t> bg_hold_ms;
    // The tracker holds a start time only during an open hold; otherwise the field prints "-".
    if (s_.hold_tracker.started_at) {
        bg_hold_ms = base::whole_ms(now - *s_.hold_tracker.started_at);
    }
    std::string game_src = "-";
    if (game.game_mode && game.frame_size) game_src = fmt::format("{}x{}", game.frame_size->width, game.frame_size->height);
    // The arguments do work as well as print: grown and viewer_growth move their baselines here,
    // so no total may appear twice. Fullness, drop ratio and loss are held in hundredths, so a
    // loss of 125 prints as 1.25. The bitrate is whole kilobits: 250,000 bytes give 2000. The
    // round trip is shown only when the loss is known too. The tests check the number of fields
    // and the first and last names, so a new field means changing them.
    HLOG_INFO(kAgentTarget, "pipeline", {"offered_fps", quality::fixed1(offered)}, {"early", early},
              {"capture_fps", quality::fixed1(static_cast<double>(captured))},
              {"encode_fps", quality::fixed1(static_cast<double>(encoded))}, {"encode_ms", quality::fixed1(in.encode_ms)},
              {"discarded", discarded},
              in.has_frame_stats ? log::Field("avg_qp", quality::fixed1(in.frame_qp)) : dash("avg_qp"),
              {"fd_full", quality::fixed2(t.fullness.load(relaxed) / 100.0)},
              {"fd_ratio", quality::fixed2(t.drop_ratio.load(relaxed) / 100.0)},
              {"dropped_rate", grown(k.frames_skipped_by_pacing.load(relaxed), p.pacing)},
              {"skipped_queue", grown(k.frames_withheld_by_queue.load(relaxed), p.queue)}, {"kbps", bytes * 8 / 1000},
              {"egress_kbps", in.egress_kbps}, {"budget_kbps", t.budget_kbps.load(relaxed)},
              {"estimate_kbps", in.estimate_kbps}, {"queue_age_ms", in.queue_age_ms},
              d && d->in_flight_known ? log::Field("in_flight", quality::fixed1(d->in_flight_frames))
                                      : dash("in_flight"),
              rtt != kNoneCell && loss != kNoneCell ? log::Field("rtt_ms", rtt) : dash("rtt_ms"),
              loss != kNoneCell ? log::Field("loss_pct", quality::fixed2(loss / 100.0)) : dash("loss_pct"),
              r.feedback_seen ? log::Field("report_age_ms", r.silent_for.ms()) : dash("report_age_ms"),
              quality::opt_field("rtt_base_ms", base_rtt),
              r.brake ? log::Field("brake", quality::brake_phase_word(r.brake->phase)) : dash("brake"),
              r.brake ? log::Field("brake_kbps", r.brake->cap_kbps) : dash("brake_kbps"),
              {"capacity_kbps", c.evidence.evidence_kbps()}, {"collapse", c.recovery.collapse_view},
              tenths("jbuf_ms", v.jbuf_tenths_ms.load(relaxed)), tenths("jitter_ms", inputs.jitter_tenths_ms.load(relaxed)),
              {"plis", grown(report.plis, p.plis)}, {"nacks", grown(report.nacks, p.nacks)},
              {"spend_ratio", quality::fixed2(in.spend)}, {"rung", quality::format_rung(rung)},
              {"idr_bytes", k.last_keyframe_bytes.load(relaxed)},
              {"dropped_stale", grown(k.frames_dropped_stale.load(relaxed), p.stale)},
              {"skipped_by_encoder", grown(k.frames_encoder_skipped.load(relaxed), p.skipped_encoder)},
              {"errors", grown(k.encode_errors.load(relaxed), p.errors)},
              {"source", fmt::format("{}x{}", t.source_width.load(relaxed), t.source_height.load(relaxed))},
              viewer_growth("v_dec", v.frames_decoded.load(relaxed), p.v_dec, viewer_fresh),
              viewer_growth("v_pres", v.presented.load(relaxed), p.v_pres, viewer_fresh),
              viewer_growth("v_drop", v.frames_dropped.load(relaxed), p.v_drop, viewer_fresh),
              viewer_growth("v_kf", v.key_frames_decoded.load(relaxed), p.v_kf, viewer_fresh),
              viewer_growth("v_frz", v.freeze_count.load(relaxed), p.v_frz, viewer_fresh),
              viewer_fresh && wd != 0 ? log::Field("v_wd", watchdog_word(wd)) : dash("v_wd"),
              {"desired_kbps", last_desired_kbps_},
              {"skipped_drain", grown(k.frames_withheld_by_drain.load(relaxed), p.drain)},
              c.drain.mode ? log::Field("drain_ms", c.drain.mode->held.ms()) : dash("drain_ms"),
              game.game_mode ? log::Field("game", capture::state_name(game.reported())) : dash("game"),
              {"game_src", game_src}, bg_hold_ms ? log::Field("bg_hold_ms", *bg_hold_ms) : dash("bg_hold_ms"),
              {"kf_suppressed", grown(k.viewer_keyframe_requests_suppressed.load(relaxed), p.kf_suppressed)},
              {"game_hold_frames", game_hold}, {"game_retain", game_retain});
}

}  // namespace halvern::core::control
