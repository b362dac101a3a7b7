#include "core/state/records/agent_events/outbound.hpp"

#include "base/log/log.hpp"

namespace halvern::core::agent_events {

bool RelayOutbound::send_or_hold(const AgentEvent& event) {
    if (try_put_(agent_event_object(event))) return true;
    // An agent event belongs to no session.
    HLOG_DEBUG("halvern_core::agent", "the signaling relay is gone (the agent is stopping): message not sent",
               {"session", "-"}, {"kind", "agent_event"});
    return false;
}

}  // namespace halvern::core::agent_events
