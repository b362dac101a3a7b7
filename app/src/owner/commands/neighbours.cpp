#include "app/src/owner/commands/neighbours.hpp"

#include <algorithm>

namespace halvern::app::commands {

ForgottenOutcomes forget_pair_outcomes(core::agent::AgentControl& control, std::string_view request_id) {
    std::lock_guard lock(control.status->mutex);
    auto& book = control.status->status.pairing.outcomes;
    ForgottenOutcomes out;
    // The running mark: one past the newest outcome's sequence number.
    for (const auto& r : book.records()) {
        out.mark = std::max(out.mark, r.generation + 1);
        out.forgot = out.forgot || r.request_id == request_id;
    }
    if (out.forgot) book.forget(request_id);
    return out;
}

}  // namespace halvern::app::commands
