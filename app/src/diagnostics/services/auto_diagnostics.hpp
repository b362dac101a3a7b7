#pragma once
// What the set-up hook asks of the automatic diagnostics: their notes,
// recorded once per process, and the task that sends the reports.

#include <optional>
#include <string>

#include "base/runtime/broadcast.hpp"
#include "core/orchestrator/agent/events.hpp"
#include "core/state/records/run_state/run_state.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::setup::services {

// What start-up prepared for the automatic reports.
struct AutoReportValue {
    bool enabled = true;
};

class AutoDiagnostics {
public:
    virtual ~AutoDiagnostics() = default;
    // `previous`: how the previous process ended, none without a run state;
    // `events`: the reports' own subscription to the agent's events.
    virtual void start_auto_diagnostics(platform::shell::AppHandle& app, const AutoReportValue& value,
                                        std::optional<core::run_state::PreviousRun> previous,
                                        base::rt::BroadcastReceiver<core::agent::OrchestratorEvent> events) = 0;
};

}  // namespace halvern::app::setup::services
