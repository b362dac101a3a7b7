#pragma once
// The sessions and requests that end when the viewer-key list or the
// binding list changes: keys that stopped working, a real change of the
// admission mode, and people the binding rule took.

#include <string>
#include <string_view>
#include <vector>

#include "core/orchestrator/agent/neighbours.hpp"

namespace halvern::core::agent {

struct Agent;

struct DeadKeySession {
    std::string session;
    text::KeyId key;
    bool live = false;
    bool waiting = false;
};
// The admitted sessions whose key does not work in the list now.
[[nodiscard]] std::vector<DeadKeySession> sessions_with_dead_keys(Agent& agent);

void sweep_device_keys(Agent& agent, const Outbox& outbox);
void end_lost_key_sessions(Agent& agent, const Outbox& outbox, std::string_view why);
void end_for_device_keys(Agent& agent, EndedRecord record, const Outbox& outbox);
void apply_binding_rule(Agent& agent, std::string_view why, const Outbox& outbox);
void end_unbound_people(Agent& agent, const Outbox& outbox, std::string_view why);

}  // namespace halvern::core::agent
