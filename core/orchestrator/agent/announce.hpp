#pragma once
// What each new signalling connection is told: the PC's name, its
// device-key state and the sessions still live, and the session requests
// from before the break that can no longer be completed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/orchestrator/agent/neighbours.hpp"

namespace halvern::core::agent {

struct Agent;
struct SharedSettings;

// The stored device name checked as `SetName` checks it (trimmed); none
// when it is not a valid one. `what` names the purpose: "device_name",
// "pair_response".
[[nodiscard]] std::optional<std::string> device_name_for_backend(SharedSettings& settings, std::string_view what);

void announce_after_reconnect(Agent& agent, std::uint64_t link, const Outbox& outbox);

}  // namespace halvern::core::agent
