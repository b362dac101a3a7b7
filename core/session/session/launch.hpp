#pragma once
// A session's start from its answered offer: the stuck-input refusal and
// the three blocking steps, the opening rung, then the launch of the encode
// thread and the session's tasks in a fixed order, and the claim of the
// pending request: a claimed session is registered with the orchestrator, a
// session whose request went away meanwhile is taken down at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/async_fwd.hpp"
#include "base/runtime/channel.hpp"
#include "base/thread.hpp"
#include "core/session/clipboard/sync.hpp"
#include "core/session/encode_loop/supervisor.hpp"
#include "core/session/session/heartbeat.hpp"
#include "core/session/session/host.hpp"
#include "core/session/session/input_events.hpp"
#include "core/session/session/start.hpp"
#include "core/session/session/start_rung.hpp"
#include "core/session/session/telemetry.hpp"
#include "encode/pipeline_records.hpp"

namespace halvern::core::session {

inline constexpr std::uint32_t kCalibrationPoints = 24;
inline constexpr std::uint32_t kCalibrationSeconds = 192;

// What the answer hands the start.
struct StartRecord {
    std::string session;
    PeerHandle peer;
    std::string profile_id;
    std::shared_ptr<const quality::QualityPolicy> policy;
    base::Instant setup_began{};
    std::int64_t telegram_user_id = 0;
};

// The shared objects of one launching session, which its tasks and the
// encode thread are built from.
struct LaunchContext {
    LaunchContext(std::string id, StartedSession start, base::rt::Sender<transport::webrtc::PeerControl> control)
        : session(std::move(id)), started(std::move(start)), peer_control(std::move(control)) {}

    std::string session;
    StartedSession started;
    StartRung rung;
    std::shared_ptr<const quality::QualityPolicy> policy;
    capture::ControlsHandle controls;
    std::shared_ptr<capture::GameStatus> game_status;
    std::shared_ptr<game_access::CaptureTarget> target;
    std::shared_ptr<encode::PipelineGauges> gauges = std::make_shared<encode::PipelineGauges>();
    std::shared_ptr<encode::PipelineCounters> counters = std::make_shared<encode::PipelineCounters>();
    std::shared_ptr<encode::KeyframeAskSlot> viewer_keyframe_asks = std::make_shared<encode::KeyframeAskSlot>();
    std::shared_ptr<std::atomic<bool>> keyframe_owed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<own_windows::SharedInputCounters> cursor_moves = std::make_shared<own_windows::SharedInputCounters>();
    std::shared_ptr<summary::SummaryState> summary;
    ReportHandle reports;
    std::shared_ptr<ReachMarks> reach_marks = std::make_shared<ReachMarks>();
    std::shared_ptr<bg_hold::BackgroundHold> hold;
    // Quality control's inputs that the input-event task fills.
    std::shared_ptr<control::ControlInputs> control_inputs = std::make_shared<control::ControlInputs>();
    std::shared_ptr<viewer_report::ViewerDelivery> delivery = std::make_shared<viewer_report::ViewerDelivery>();
    std::shared_ptr<viewer_report::ViewerFigures> figures = std::make_shared<viewer_report::ViewerFigures>();
    std::shared_ptr<std::atomic<std::int32_t>> quality_pin = std::make_shared<std::atomic<std::int32_t>>(0);
    std::optional<base::rt::Receiver<clipboard::ClipboardInput>> clipboard_in;
    base::rt::Sender<transport::webrtc::PeerControl> peer_control;
    std::optional<encode::FrameSender> frames_out;
    std::shared_ptr<transport::webrtc::PeerGauges> peer_gauges = std::make_shared<transport::webrtc::PeerGauges>();
    // The program's calibration switch: the encode loop logs every frame,
    // and the control task sweeps from `calibration_start`.
    bool calibrate = false;
    std::optional<base::Instant> calibration_start;
    // What the encode thread's pipeline makes again when it must.
    encode::EncoderFactory make_encoder;
    pipeline::CapturerFactories capturers;
    std::optional<base::rt::Sender<agent::SessionEvent>> session_events;
    const base::Clock* clock = &base::system_clock();
};

// How the launch starts what it starts, and the neighbours' tasks made
// from the session's shared objects (an empty one: the session runs without
// that task).
struct LaunchSeams {
    // Spawns a detached task on the runtime.
    std::function<void(std::string name, base::rt::Awaitable<void> task)> spawn;
    base::ThreadStarter start_thread = base::detached_thread_starter();
    std::function<std::optional<base::rt::Awaitable<void>>(LaunchContext&)> own_windows, clipboard, cursor_reports,
        game_focus, control;
    // The encode thread's body (`session_encode_body` in the program); none:
    // a thread that does nothing.
    std::function<std::function<void()>(LaunchContext&)> encode_body;
    // The input reach watch's update for the heartbeat.
    std::function<input_reach::ReachState(const std::string&)> update_reach;
    // The game helper's flag that its own launch waits for the game's
    // window, read by every heartbeat; none: never set.
    std::shared_ptr<base::rt::Watch<bool>> helper_launching;
    // The session log's hooks; the telemetry task, the session's last,
    // tells them when it stops. None: nothing is told.
    std::shared_ptr<agent::SessionLogHooks> session_log;
    // The program's calibration switch, read once at its start: on, every
    // session sweeps its operating points and logs each frame.
    bool calibrate = false;
};

struct SessionDeps {
    offload::Offload offload;
    StartLimits limits;
    StartNeighbours neighbours;
    LaunchSeams seams;
    base::rt::Timers* timers = nullptr;
    // This program's process id, for the own-window guard.
    std::uint32_t own_pid = 0;
    // What the own-window guard's apply step reads; none: it is skipped.
    std::shared_ptr<own_windows::WindowReader> window_reader;
};

// The start, the launch and the claim; ends when the session is registered
// or given up.
[[nodiscard]] base::rt::Awaitable<void> start_session(StartRecord record, SessionHost& host, SessionDeps deps);

}  // namespace halvern::core::session
