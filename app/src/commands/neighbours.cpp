#include "app/src/commands/neighbours.hpp"

namespace halvern::app::commands {

ForgottenOutcomes forget_pair_outcomes(core::agent::AgentControl& control, std::string_view) {
    std::lock_guard lock(control.status->mutex);
    return {};
}

}  // namespace halvern::app::commands
