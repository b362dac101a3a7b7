#pragma once
// The encode thread's body for a launching session: the encode loop over
// the encoder the start made and the frames of the capture it started,
// with the pipeline supervisor over the session's capturer cell and its
// capture target, its encoded frames to the peer; a failure of the
// pipeline goes to the orchestrator.

#include <functional>

#include "capture/capturer/capturer.hpp"
#include "core/session/encode_loop/supervisor.hpp"
#include "core/session/session/launch.hpp"

namespace halvern::core::session {

// Takes the session's encoder and frames out of `ctx`.
[[nodiscard]] std::function<void()> session_encode_body(LaunchContext& ctx);

// The supervisor's capturer factories over the start's way to a capturer
// for a capture mode.
[[nodiscard]] pipeline::CapturerFactories capturers_from(CaptureStarter start_capture);

}  // namespace halvern::core::session
