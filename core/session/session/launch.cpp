#include "core/session/session/launch.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/task.hpp"
#include "core/orchestrator/agent/end_detail.hpp"
#include "core/orchestrator/agent/neighbours.hpp"
#include "core/orchestrator/relay/relay.hpp"
#include "core/session/session/encode_thread.hpp"
#include "core/session/session/injection_lane.hpp"
#include "core/session/session/live_session.hpp"
#include "core/session/session/start_guard.hpp"
#include "core/session/session/tracked_job.hpp"
#include "transport/signaling/messages/wire_enums.hpp"
#include "transport/webrtc/sdp_reading.hpp"

namespace halvern::core::session {

namespace {

constexpr std::string_view kSummaryTarget = "halvern_core::summary";
constexpr std::string_view kPipelineTarget = "halvern_core::pipeline";

// The end of a launched session whose request went away during its start.
void end_lost_request(LaunchContext& ctx, const StartRecord& r, SessionHost& host, const SessionDeps& deps) {
    const std::string& session = ctx.session;
    HLOG_ERROR(kTarget, log::format("session {} lost its request mid-setup; closing the peer", session));
    host.game_access_session_ended(session);
    ctx.started.ending->store(true, std::memory_order_release);
    input_session::mark_input_refused(*ctx.started.input, "the session lost its request mid-setup");
    auto input = ctx.started.input;
    host.register_teardown(run_tracked_job(deps.offload, session, "input-close", "-",
                                           [input] { (void)offload::close_session_input(*input); }));
    agent::close_peer(r.peer.close, session);
    offload::offload_capture_stop(deps.offload, [&host](offload::TeardownHandle h) { host.register_job(std::move(h)); },
                                  session, ctx.started.capturer);
    host.emit_session_ended(session, "internal_error");
    const agent::ReportOutcome outcome = ctx.reports.build(deps.timers->now(), true);
    HLOG_DEBUG(kTarget, "final session report", {"session", session}, {"outcome", agent::report_outcome_text(outcome)});
    if (r.peer.refresh_path) r.peer.refresh_path();
    agent::PeerPathVerdict path;
    {
        std::lock_guard lock(r.peer.path->mutex);
        path = r.peer.path->value;
    }
    relay::send_or_hold(host.relay(), transport::signaling::AgentToServer{transport::signaling::AgentToServer::SessionEnd{
                                          session, "internal_error",
                                          agent::session_end_detail(session, path, std::nullopt, std::nullopt)}});
}

}  // namespace

base::rt::Awaitable<void> start_session(StartRecord r, SessionHost& host, SessionDeps deps) {
    base::rt::Timers& timers = *deps.timers;
    const std::string session = r.session;
    const quality::QualityPolicy& policy = *r.policy;

    auto target = host.decide_access(session, r.telegram_user_id);
    auto game_status = std::make_shared<capture::GameStatus>();
    auto guard_record = std::make_shared<own_windows::OwnWindowGuard>(
        session, host.role_cell(session), own_windows::process_trust_windows(), deps.own_pid);
    auto controls = std::make_shared<capture::PipelineControls>();
    // The capture paces itself by the rung from its first frame.
    const StartRung priced = price_start_rung(policy, std::nullopt);
    controls->rung_height_bound.store(priced.rung.max_h);
    controls->rung_frame_rate.store(priced.rung.fps);
    controls->budget_kbps.store(priced.budget_kbps);
    StartRequest request{session, target, game_status, guard_record, controls};
    StartResult result = co_await run_session_start(
        deps.offload, deps.limits, deps.neighbours, std::move(request),
        [&host](offload::TeardownHandle h) { host.register_job(std::move(h)); });
    if (!result) {
        if (r.peer.refresh_path) r.peer.refresh_path();
        host.give_up_setup(session, r.peer.close, *r.peer.path, result.error());
        co_return;
    }

    LaunchContext ctx(session, std::move(*result), r.peer.control);
    ctx.policy = r.policy;
    ctx.controls = controls;
    ctx.game_status = game_status;
    ctx.target = target;
    ctx.frames_out = r.peer.frames;
    ctx.peer_gauges = r.peer.gauges;
    ctx.make_encoder = deps.neighbours.make_encoder;
    ctx.capturers = capturers_from(deps.neighbours.start_capture);
    ctx.session_events = host.session_events();
    ctx.clock = &timers.clock();
    ctx.calibrate = deps.seams.calibrate;
    SessionStartGuard guard(session, ctx.started.input, ctx.started.ending, deps.offload);
    ctx.rung = set_start_rung(policy, *ctx.started.encoder, *controls, r.peer.control, session);
    ctx.hold = std::make_shared<bg_hold::BackgroundHold>(session, controls->background_hold);
    const LaunchSeams& seams = deps.seams;
    auto spawn_neighbour = [&](std::string_view name, const auto& make) {
        if (!make) return;
        if (auto task = make(ctx)) seams.spawn(std::string(name), std::move(*task));
    };

    // 1, 2: the own-windows watch, then the clipboard with its channel.
    spawn_neighbour("own-windows", seams.own_windows);
    auto [clip_tx, clip_rx] = base::rt::channel<clipboard::ClipboardInput>(clipboard::kInboundCapacity);
    ctx.clipboard_in.emplace(std::move(clip_rx));
    spawn_neighbour("clipboard", seams.clipboard);

    // 3: the session summary with the device-key verdict.
    const std::optional<KeyRecordView> key = host.key_record(session);
    std::optional<summary::KeyVerdict> verdict = key ? key->verdict : std::nullopt;
    if (verdict) {
        HLOG_DEBUG(kSummaryTarget, "session summary: the device-key verdict", {"session", session},
                   {"verdict", verdict->verdict}, {"detail", verdict->detail.empty() ? "-" : verdict->detail},
                   {"admit", verdict->admit.empty() ? "-" : verdict->admit},
                   {"mode", transport::signaling::wire_text(verdict->mode)});
    } else {
        HLOG_TRACE(kSummaryTarget, "session summary: no device-key verdict", {"session", session});
    }
    ctx.summary = std::make_shared<summary::SummaryState>(session, timers.now());
    ctx.summary->record_access(r.profile_id, std::nullopt, verdict);
    auto counters = ctx.counters;
    ctx.reports = ReportHandle{std::make_shared<summary::SessionReports>(session, ctx.summary, host.relay()),
                               [counters] { return summary::ReportReading{{}, counters, {}}; }};

    // 4, 5: the pipeline supervisor's start and the encode thread.
    const bool desktop = std::holds_alternative<game_access::Desktop>(ctx.started.mode);
    HLOG_DEBUG(kPipelineTarget, "pipeline supervisor started",
               {"capture", game_access::describe_capture_mode(ctx.started.mode)}, {"pointer_stall_evidence", desktop});
    std::function<void()> encode_body = seams.encode_body ? seams.encode_body(ctx) : std::function<void()>([] {});
    if (auto thread = seams.start_thread("encode-" + session, std::move(encode_body)); !thread) {
        // One session's set-up is given up; the orchestrator and the other
        // sessions go on. The guard refuses and closes the input.
        HLOG_ERROR(kTarget, "spawn encode thread: " + thread.error().display(), {"session", session});
        offload::offload_capture_stop(deps.offload,
                                      [&host](offload::TeardownHandle h) { host.register_job(std::move(h)); }, session,
                                      ctx.started.capturer);
        if (r.peer.refresh_path) r.peer.refresh_path();
        host.give_up_setup(session, r.peer.close, *r.peer.path, "internal_error");
        co_return;
    }

    // 6 to 9: heartbeat, cursor reports, game focus, telemetry.
    seams.spawn("heartbeat", run_heartbeat(HeartbeatSetup{.session = session,
                                                          .cell = ctx.gauges,
                                                          .rung = controls,
                                                          .net_stall = std::make_shared<std::atomic<bool>>(false),
                                                          .game_status = game_status,
                                                          .helper_launching = seams.helper_launching,
                                                          .hold = ctx.hold,
                                                          .secure_desktop = nullptr,
                                                          .update_reach = seams.update_reach,
                                                          .reach_marks = ctx.reach_marks,
                                                          .peer = r.peer.control,
                                                          .events = host.session_events(),
                                                          .ending = ctx.started.ending},
                                           timers));
    spawn_neighbour("cursor-reports", seams.cursor_reports);
    spawn_neighbour("game-focus", seams.game_focus);
    seams.spawn("telemetry", run_telemetry(session, ctx.reports, ctx.started.ending, timers, seams.session_log));

    // 10: input events.
    const bool pointer = ctx.started.input->injector->reads_cursor();
    if (!pointer) {
        HLOG_DEBUG(kTarget, "pointer-move stall evidence off: this injector moves no pointer", {"session", session});
    }
    InputPathParts path;
    path.session = session;
    path.input = ctx.started.input;
    path.pointer_evidence = pointer ? ctx.gauges : nullptr;
    path.counters = ctx.cursor_moves;
    path.hold = ctx.hold;
    path.keyframe_owed = ctx.keyframe_owed;
    path.delivery = ctx.delivery;
    path.figures = ctx.figures;
    path.quality_pin = ctx.quality_pin;
    path.journal = host.journal();
    path.clipboard = clip_tx;
    path.peer = r.peer.control;
    path.reference = timers.now();
    path.window_reader = deps.window_reader;
    path.lane_bound = kInjectionLaneBound;
    seams.spawn("input-events",
                run_input_events(InputEventSetup{.path = std::move(path),
                                                 .ks_text = key ? key->ks_text : std::nullopt,
                                                 .last_ufrag = transport::webrtc::sdp_ice_ufrag(r.peer.answer_sdp),
                                                 .peer_events = std::move(r.peer.events),
                                                 .events = host.session_events(),
                                                 .relay = host.relay(),
                                                 .summary = ctx.summary,
                                                 .viewer_keyframe_asks = ctx.viewer_keyframe_asks,
                                                 .control_inputs = ctx.control_inputs,
                                                 .offload = deps.offload,
                                                 .teardowns = host.lasting_teardowns(),
                                                 .refresh_path = r.peer.refresh_path},
                                 timers));

    // 11: the calibration switch, then the control task.
    if (ctx.calibrate) {
        HLOG_INFO(kTarget, "calibration sweep armed: the ladder will not move this session",
                  {"points", kCalibrationPoints}, {"seconds", kCalibrationSeconds});
        ctx.calibration_start = timers.now();
    }
    spawn_neighbour("control", seams.control);

    // 12: the claim.
    std::optional<ClaimedRequest> claimed = host.claim_request(session);
    if (!claimed) {
        end_lost_request(ctx, r, host, deps);
        co_return;
    }

    // 13: the registration.
    HLOG_INFO(kTarget, "session started: capture, encoder and peer running", {"session", session},
              {"telegram_user_id", claimed->telegram_user_id}, {"setup_ms", base::whole_ms(timers.now() - r.setup_began)},
              {"live", host.live_count() + 1});
    std::optional<std::string> first_name = host.name_viewer(session, *claimed, key);
    host.emit_session_started(session, claimed->telegram_user_id);
    guard.disarm();
    host.session_began(session);
    host.register_live(LiveParts{
        .session = session,
        .request = *claimed,
        .first_name = std::move(first_name),
        .driver = std::make_shared<LiveDriverSession>(ctx.started.input, ctx.started.capturer, ctx.reports,
                                                      ctx.started.ending, deps.offload, ctx.started.input_end),
        .ending = ctx.started.ending,
        .peer_close = r.peer.close,
        .path = r.peer.path,
        .signals = std::move(r.peer.signals)});
}

}  // namespace halvern::core::session
