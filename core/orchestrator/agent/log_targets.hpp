#pragma once
// The log targets the agent's files write under. Log filters and the tests
// select lines by these texts, so each is written once, here.

#include <string_view>

namespace halvern::core::agent {

inline constexpr std::string_view kAgentTarget = "halvern_core::agent";
inline constexpr std::string_view kPairingTarget = "halvern_core::pairing";
inline constexpr std::string_view kOwnerRequestTarget = "halvern_core::owner_request";

}  // namespace halvern::core::agent
