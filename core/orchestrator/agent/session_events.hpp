#pragma once
// The orchestrator's handling of its sessions' events, one per turn of the
// serving loop, on the orchestrator task.

#include "base/runtime/async_fwd.hpp"
#include "core/orchestrator/agent/neighbours.hpp"
#include "core/orchestrator/agent/session_event.hpp"

namespace halvern::core::agent {

struct Agent;

void on_session_event(Agent& agent, SessionEvent event, const Outbox& outbox);
// The same for every event, the proven peer's start (awaited) included.
[[nodiscard]] base::rt::Awaitable<void> handle_session_event(Agent& agent, SessionEvent event, const Outbox& outbox);

// Settles every device-key change that has landed (the key-write landings'
// own operation; the trusted-devices job's end asks for it).
void settle_landed_key_changes(Agent& agent, const Outbox& outbox);

}  // namespace halvern::core::agent
