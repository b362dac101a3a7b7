#pragma once
// The orchestrator task's body: rounds of connect, serve and reconnect for
// the life of the process. Before each attempt it honours a goodbye hold
// and picks the way; after it, it judges the outcome for the server entry,
// keeps the published refusal and the pairing state right for a lost link,
// ends what a block ended, chooses the wait and waits, serving the owner's
// commands, the session signals and the pairing tick meanwhile.

#include <cstdint>
#include <functional>

#include "base/error.hpp"
#include "base/runtime/async_fwd.hpp"
#include "base/runtime/channel.hpp"
#include "core/orchestrator/agent/connection.hpp"
#include "core/orchestrator/agent/reconnect/policy.hpp"

namespace halvern::core::agent {

struct Agent;

// One attempt; `serve_connection` unless a test scripts it.
using ServeConnection = std::function<base::rt::Awaitable<ConnectionOutcome>(
    Agent&, const SignalingWay&, base::rt::Receiver<AgentCommand>&, base::rt::Receiver<SessionEvent>&)>;

inline constexpr std::string_view kRelayStoppedText = "the signaling relay stopped: nothing can reach the backend";

// Runs until the command channel closes (success) or the relay has stopped
// (the failure above). The agent must hold the command and session-event
// receivers and the relay. However it ends, the sessions still live are
// ended with it, on the spot and without the backend.
[[nodiscard]] base::rt::Awaitable<base::Result<void>> run_agent(Agent& agent, ServeConnection serve = {});

enum class WaitResult : std::uint8_t { Connect = 0, Retry = 1, Stop = 2 };

// `limit`: none for `until_owner`.
[[nodiscard]] base::rt::Awaitable<WaitResult> wait_between_attempts(reconnect::AttemptWait wait,
                                                                    std::optional<base::Duration> limit, Agent& agent,
                                                                    base::rt::Receiver<AgentCommand>& commands,
                                                                    base::rt::Receiver<SessionEvent>& events);

}  // namespace halvern::core::agent
