#include "core/session/session/encode_thread.hpp"

#include "core/session/encode_loop/encode_loop.hpp"
#include "core/session/session/heartbeat.hpp"

namespace halvern::core::session {

pipeline::CapturerFactories capturers_from(CaptureStarter start_capture) {
    pipeline::CapturerFactories factories;
    factories.make_monitor_capturer = [start_capture] { return start_capture(game_access::Desktop{}, nullptr); };
    factories.make_game_capturer = [start_capture](capture::GameCaptureTarget target) {
        if (target.game) return start_capture(game_access::GameWindow{*target.game}, std::move(target.status));
        return start_capture(game_access::GameWindowUnbound{}, std::move(target.status));
    };
    return factories;
}

std::function<void()> session_encode_body(LaunchContext& ctx) {
    StartedSession& started = ctx.started;
    pipeline::SupervisorSetup supervised;
    supervised.target = pipeline::CaptureTarget{started.mode, ctx.capturers, ctx.target, ctx.game_status,
                                                ctx.target ? ctx.target->snapshot().second : 0};
    supervised.capturer = started.capturer;
    supervised.make_encoder = ctx.make_encoder;
    supervised.frames = started.frames_sender;
    supervised.controls = ctx.controls;
    supervised.gauges = ctx.gauges;
    supervised.keyframe_wanted = ctx.keyframe_owed;

    auto loop = std::make_shared<pipeline::EncodeLoopSetup>();
    loop->encoder = std::move(started.encoder);
    if (started.frames) loop->frames = std::make_unique<pipeline::CaptureChannelQueue>(std::move(*started.frames));
    loop->frame_sender = ctx.frames_out;
    // The peer's own gauges, shared under the peer's record.
    loop->frames_in_flight =
        std::shared_ptr<std::atomic<std::uint32_t>>(ctx.peer_gauges, &ctx.peer_gauges->frames_in_flight_bytes);
    loop->transport_nacks = std::shared_ptr<std::atomic<std::uint64_t>>(ctx.peer_gauges, &ctx.peer_gauges->viewer_nacks);
    loop->stop = started.ending;
    loop->controls = ctx.controls;
    loop->counters = ctx.counters;
    loop->supervisor = std::make_unique<pipeline::PipelineSupervisor>(std::move(supervised), *ctx.clock);
    loop->asks = ctx.viewer_keyframe_asks;
    loop->keyframe_wanted = ctx.keyframe_owed;
    loop->clock = ctx.clock;
    loop->calibrate = ctx.calibrate;
    return [loop, session = ctx.session, events = *ctx.session_events, ending = started.ending] {
        deliver_pipeline_failure(std::move(*loop), session, events, ending);
    };
}

}  // namespace halvern::core::session
