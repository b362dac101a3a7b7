#pragma once
// One signalling connection on the orchestrator task, from the fingerprint
// wait to the end of serving: the opening and the handshake (agent_hello,
// the challenge signed behind the domain prefix, agent_ready), the set-up
// of the authenticated link (its id, the goodbye slot, the server entry,
// the capability flags, the bindings, the relay's hand-off) and the serving
// loop, which takes one source at a time until the link ends, the backend
// refuses the agent or the owner's commands stop.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/async_fwd.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/task.hpp"
#include "core/orchestrator/agent/commands.hpp"
#include "core/orchestrator/agent/neighbours.hpp"
#include "core/orchestrator/agent/reconnect/outcome.hpp"
#include "core/orchestrator/agent/session_event.hpp"
#include "core/state/config/server_entry.hpp"
#include "transport/signaling/limits.hpp"
#include "transport/signaling/messages/server_message.hpp"

namespace halvern::core::agent {

struct Agent;
using reconnect::ConnectionOutcome;

// The way of one attempt: the address, why it is used, and which it is.
struct SignalingWay {
    std::string url;
    std::string why;
    entry::Way endpoint = entry::Way::Primary;
};

// The seven limits of every link, as the agent was built with them.
[[nodiscard]] transport::signaling::SignalingLimits link_limits(const Agent& agent);

// Starts the fingerprint's read on the blocking pool unless it was started
// before (a line says so).
void start_fingerprint_read(Agent& agent, const base::rt::Executor& executor);

// Starts one admitted session whose key's write landed: its waiting offer
// to the session driver, then the candidates that waited with it to its
// peer.
[[nodiscard]] base::rt::Awaitable<void> start_admitted_session(Agent& agent, const std::string& session);

// Waits for a pending fingerprint read until 2 s after it began (counted
// across connections); a read that finished is taken even past that.
[[nodiscard]] base::rt::Awaitable<void> await_fingerprint(Agent& agent);

[[nodiscard]] base::rt::Awaitable<ConnectionOutcome> serve_connection(Agent& agent, const SignalingWay& way,
                                                                      base::rt::Receiver<AgentCommand>& commands,
                                                                      base::rt::Receiver<SessionEvent>& events);

// The patience of a server message's step: an offer's start budget and 5 s
// more; none for every other message.
[[nodiscard]] base::Duration server_message_patience(const Agent& agent,
                                                     const transport::signaling::ServerToAgent& message);

// Brings the secure-desktop watch up to date with the live sessions: an
// episode is told with the first live session, and a connection that takes
// the secure-desktop messages is told once an episode outlasts 10 s.
void secure_desktop_turn(Agent& agent, const Outbox& outbox);

// The 500 ms tick's timed upkeep, during a connection and between them.
void pairing_tick(Agent& agent, const Outbox& outbox);

}  // namespace halvern::core::agent
