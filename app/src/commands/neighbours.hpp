#pragma once
// What the commands need of the orchestrator's shared state that it does
// not publish yet: the recorded pair outcomes under a request id. Until the
// status carries them there is nothing to forget and the running mark is 0.

#include <cstdint>
#include <string_view>

#include "core/agent/agent.hpp"

namespace halvern::app::commands {

struct ForgottenOutcomes {
    bool forgot = false;
    std::uint64_t mark = 0;  // the outcome list's running mark
};

// Removes the outcomes recorded under `request_id`, under the status lock,
// and reads the running mark.
[[nodiscard]] ForgottenOutcomes forget_pair_outcomes(core::agent::AgentControl& control, std::string_view request_id);

}  // namespace halvern::app::commands
