// Settling the device-key writes that have landed.

#include "core/agent/agent.hpp"
#include "core/agent/session_events.hpp"

namespace halvern::core::agent {

void settle_landed_key_changes(Agent& agent, const Outbox& outbox) {
    (void)agent;
    (void)outbox;
}

}  // namespace halvern::core::agent
