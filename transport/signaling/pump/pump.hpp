#pragma once
// The signalling pump: the one task that owns an authenticated connection's
// WebSocket for the rest of its life. It reads every frame (server messages
// go to the orchestrator; pings are answered here), writes what the relay
// queues for this connection (each write bounded by the send limit and the
// silence deadline), judges the backend's silence by its ping cadence, says
// the goodbye when asked, and when the connection ends publishes why and
// hands every message it did not write back to the relay.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/runtime/async_fwd.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/timers.hpp"
#include "transport/signaling/pump/goodbye_ask.hpp"
#include "transport/signaling/limits.hpp"
#include "transport/signaling/pump/link_state.hpp"
#include "transport/signaling/messages/agent_message.hpp"
#include "transport/signaling/messages/server_message.hpp"
#include "transport/signaling/ws/web_socket.hpp"

namespace halvern::transport::signaling {

// Everything the pump takes, moved into it when it starts. None of its
// channels is bounded: the pump never waits for room.
struct PumpInputs {
    ws::WebSocket socket;
    SignalingLimits limits;
    std::shared_ptr<LinkState> link;
    base::rt::Receiver<AgentToServer> outbound;    // the relay holds the sender
    base::rt::Receiver<GoodbyeAsk> goodbye_asks;   // the goodbye handles send
    base::rt::Sender<ServerToAgent> inbound;       // the server connection reads
    base::rt::OneshotSender<std::vector<AgentToServer>> hand_back;  // to the relay
    base::rt::Timers* timers = &base::rt::system_timers();
    // Seeds the random start of each round's look at the four sources; 0
    // draws the seed from the system.
    std::uint64_t seed = 0;
};

// Runs until the connection ends.
[[nodiscard]] base::rt::Awaitable<void> signaling_pump(PumpInputs inputs);

// Starts the pump as a task of its own on `executor`; the handle may be
// dropped at once (the pump then runs detached and ends by itself).
base::rt::JoinHandle<void> spawn_signaling_pump(const base::rt::Executor& executor, PumpInputs inputs);

}  // namespace halvern::transport::signaling
