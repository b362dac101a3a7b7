#pragma once
// What the set-up hook asks of the diagnostics reports: the task that
// follows the agent's events to know the live sessions.

#include "app/src/desktop/managed_state.hpp"
#include "base/runtime/broadcast.hpp"

namespace halvern::app::setup::services {

class DiagnosticsReports {
public:
    virtual ~DiagnosticsReports() = default;
    virtual void spawn_session_tracker(std::shared_ptr<desktop::Diagnostics> diagnostics,
                                       base::rt::BroadcastReceiver<core::agent::OrchestratorEvent> events) = 0;
};

}  // namespace halvern::app::setup::services
