#pragma once
// What the system events share with the rest of the process: the mark that
// Windows is ending the session (read without a lock by the exit path and
// the supervisor), and the agent to tell, set once by the set-up hook.

#include <atomic>
#include <memory>

#include "core/orchestrator/agent/agent.hpp"

namespace halvern::app::system_events {

// Set on the end of the session, cleared when Windows cancels it; only
// while an agent is there to tell.
[[nodiscard]] std::atomic<bool>& windows_session_ending_mark();
// The mark's reading, for the exit path and the supervisor.
[[nodiscard]] bool windows_session_ending();

// The agent the procedure tells; set once. False when one was set already.
bool set_agent_to_tell(std::shared_ptr<core::agent::AgentControl> control);
// The agent to tell, or null while none is set.
[[nodiscard]] core::agent::AgentControl* agent_to_tell();

}  // namespace halvern::app::system_events
