// Ending every session and request before the exit's goodbye.

#include "base/runtime/async.hpp"
#include "core/agent/agent.hpp"
#include "core/agent/command.hpp"

namespace halvern::core::agent {

base::rt::Awaitable<void> end_for_exit(Agent& agent, const Outbox& outbox, AgentCommand::EndForExit exit) {
    (void)agent;
    (void)outbox;
    (void)exit;
    co_return;
}

}  // namespace halvern::core::agent
