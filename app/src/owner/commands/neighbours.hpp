#pragma once
// The pairing answers' recorded outcomes, kept in the orchestrator's status:
// a new press under a request id forgets what an earlier answer under it
// left, and reads the running mark from which the prompt follows outcomes.

#include <cstdint>
#include <string_view>

#include "core/orchestrator/agent/agent.hpp"

namespace halvern::app::commands {

struct ForgottenOutcomes {
    bool forgot = false;
    std::uint64_t mark = 0;  // the outcome list's running mark
};

// Removes the outcomes recorded under `request_id`, under the status lock,
// and reads the running mark.
[[nodiscard]] ForgottenOutcomes forget_pair_outcomes(core::agent::AgentControl& control, std::string_view request_id);

}  // namespace halvern::app::commands
