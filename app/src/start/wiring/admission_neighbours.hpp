#pragma once
// What the admission asks of the orchestrator around it, answered from the
// orchestrator's state on its own task: the PC's bound people (copied under
// the status lock), the sessions pending and live, whether someone other
// than a bound owner has a live session, and game access's re-evaluation
// when roles change.

#include <functional>

#include "core/admission/admission/neighbours.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "transport/signaling/messages/server_records.hpp"

namespace halvern::app::startup {

class OrchestratorNeighbours final : public core::admission::AdmissionNeighbours {
public:
    using RolesChanged = std::function<void(std::vector<transport::signaling::BindingInfo>, std::string_view why)>;
    // `roles_changed`: the session driver's game access; none: no sessions
    // run here.
    OrchestratorNeighbours(core::agent::Agent& agent, RolesChanged roles_changed)
        : agent_(agent), roles_changed_(std::move(roles_changed)) {}

    std::vector<core::admission::Binding> pc_bindings() override;
    std::vector<std::string> running_sessions() override;
    bool via_pc_allow() override;
    void game_roles_changed(const std::vector<core::admission::Binding>& bindings, std::string_view why) override;

private:
    core::agent::Agent& agent_;
    RolesChanged roles_changed_;
};

}  // namespace halvern::app::startup
