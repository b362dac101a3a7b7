#pragma once
// A session's one reader of its peer's events: it tells the orchestrator of
// the connection and its end, trickles the PC's candidates and relays
// re-offer answers, sends the session's key status at the input channel's
// first open, feeds quality control with the path's figures, notes the
// keyframes asked for and hands every "input" message to the input path.
// It also guards the viewer's held input: released when the input channel
// closes, the path is lost or input falls silent for 2 s, and closed on a
// thread of its own when the task ends.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/async_fwd.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/timers.hpp"
#include "core/orchestrator/agent/neighbours.hpp"
#include "core/orchestrator/agent/session_event.hpp"
#include "core/orchestrator/offload/book.hpp"
#include "core/session/quality_task/control_inputs.hpp"
#include "core/session/session/input_path.hpp"
#include "core/session/summary/summary.hpp"
#include "core/session/teardown/teardown.hpp"
#include "encode/pipeline_records.hpp"
#include "transport/webrtc/peer_messages.hpp"

namespace halvern::core::session {

inline constexpr base::Duration kInputSilence = std::chrono::seconds(2);
inline constexpr base::Duration kLongestEventWait = std::chrono::seconds(2);
inline constexpr std::uint32_t kIceGraceS = 20;

struct InputEventSetup {
    InputPathParts path;
    // The session's "ks" message, offered once at the input channel's
    // first open; none when the admission gave it none.
    std::optional<std::string> ks_text;
    // The ICE user fragment of the answer in force.
    std::optional<std::string> last_ufrag;
    base::rt::Receiver<transport::webrtc::PeerEvent> peer_events;
    base::rt::Sender<agent::SessionEvent> events;
    agent::Outbox relay;
    std::shared_ptr<summary::SummaryState> summary;  // may be null
    std::shared_ptr<encode::KeyframeAskSlot> viewer_keyframe_asks = std::make_shared<encode::KeyframeAskSlot>();
    std::shared_ptr<control::ControlInputs> control_inputs = std::make_shared<control::ControlInputs>();
    offload::Offload offload;
    // Registers a teardown job in the orchestrator's list.
    std::function<void(agent::TeardownEntry)> teardowns;
    // Brings the orchestrator's copy of the peer's path up to date; run
    // before each event, so the path an end reads is the peer's last.
    std::function<void()> refresh_path;
};

[[nodiscard]] base::rt::Awaitable<void> run_input_events(InputEventSetup setup, base::rt::Timers& timers);

// Egress loss as parts per 10,000: none for no figure, 0 for not a number.
[[nodiscard]] std::uint32_t loss_parts(std::optional<float> loss);

}  // namespace halvern::core::session
