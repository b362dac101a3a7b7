#pragma once
// The start of one admitted session: refused at once while the input driver
// is known to be stuck; otherwise the encoder is made, the capture started
// and the session's input opened, in this order, as blocking steps on
// threads of their own under one time budget. A failed step gives the
// set-up up with its reason code; what had been started is stopped.

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/runtime/async_fwd.hpp"
#include "capture/capturer/capture_channel.hpp"
#include "capture/capturer/capturer.hpp"
#include "capture/capturer/game_status.hpp"
#include "capture/capturer/pipeline_controls.hpp"
#include "core/orchestrator/offload/step.hpp"
#include "core/session/game_access/target.hpp"
#include "core/session/input_reach/input_reach.hpp"
#include "core/session/input_session/hotkeys.hpp"
#include "core/session/input_session/input_session.hpp"
#include "core/session/teardown/teardown.hpp"
#include "encode/video_encoder.hpp"

namespace halvern::core::session {

inline constexpr std::string_view kTarget = "halvern_core::agent";

struct StartLimits {
    base::Duration start_budget = std::chrono::seconds(10);
    std::size_t refuse_at = 3;
};

using CaptureStarter = std::function<base::Result<std::unique_ptr<capture::Capturer>>(
    const game_access::CaptureMode&, std::shared_ptr<capture::GameStatus>)>;

// What the start uses of the media objects.
struct StartNeighbours {
    encode::EncoderFactory make_encoder;
    // Makes the session's capturer for what it captures (not started yet);
    // a game-window capturer reports into the game status.
    CaptureStarter start_capture;
    input_session::InputBackendHandle injector;
    std::shared_ptr<input_session::OwnerHotkeys> owner_hotkeys;
    // The process's input reach account: the input's open reads the
    // session's baseline from it. None: no account, no input-end record.
    std::shared_ptr<input_reach::InputReach> reach;
};

// One session's start: its id and what its game access decided.
struct StartRequest {
    std::string session;
    std::shared_ptr<game_access::CaptureTarget> target;
    std::shared_ptr<capture::GameStatus> game_status;
    std::shared_ptr<own_windows::OwnWindowGuard> own_window_guard;
    capture::ControlsHandle controls;
};

// What a start that succeeded hands to the launch.
struct StartedSession {
    std::unique_ptr<encode::VideoEncoder> encoder;
    offload::SharedCapturerCell capturer;
    std::shared_ptr<std::atomic<bool>> ending;
    std::shared_ptr<capture::CaptureReceiver> frames;
    input_session::SharedInputSession input;
    game_access::CaptureMode mode;
    // The frames' sending end, kept for the captures the pipeline starts
    // again: the channel stays open between them.
    std::optional<capture::CaptureSender> frames_sender;
    // The input-end record made at the input's open with its reach
    // baseline; none without a reach account.
    std::shared_ptr<input_reach::InputEndSlot> input_end;
};

// The reason code of a given-up set-up: "internal_error", "encoder_error",
// "capture_error".
using StartResult = std::expected<StartedSession, std::string>;

// Counts the input steps and jobs in the way; true (and the error line)
// when the start must be refused.
[[nodiscard]] bool refuse_for_stuck_input(const offload::OffloadBook& book, std::string_view session,
                                          std::size_t refuse_at);

// The refusal, then the three steps under the one budget. On "input-open"
// failing, the running capture goes to a "capture-stop" job registered in
// `teardowns`. The caller gives the set-up up with the reason code.
[[nodiscard]] base::rt::Awaitable<StartResult> run_session_start(offload::Offload offload, StartLimits limits,
                                                                 StartNeighbours neighbours, StartRequest request,
                                                                 offload::TeardownRegistry teardowns);

}  // namespace halvern::core::session
