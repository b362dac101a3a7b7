#pragma once
// What the set-up hook asks of the diagnostics reports: the task that
// follows the agent's events to know the live sessions.

#include <memory>

#include "app/src/diagnostics/records.hpp"
#include "base/runtime/broadcast.hpp"
#include "core/orchestrator/agent/events.hpp"

namespace halvern::app::setup::services {

class DiagnosticsReports {
public:
    virtual ~DiagnosticsReports() = default;
    virtual void spawn_session_tracker(std::shared_ptr<diagnostics::Diagnostics> diagnostics,
                                       base::rt::BroadcastReceiver<core::agent::OrchestratorEvent> events) = 0;
};

}  // namespace halvern::app::setup::services
