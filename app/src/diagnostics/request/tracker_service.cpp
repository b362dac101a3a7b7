#include "app/src/diagnostics/request/tracker_service.hpp"

#include "app/src/diagnostics/session_tracker.hpp"
#include "base/runtime/async.hpp"

namespace halvern::app::diagnostics {

namespace {

class ProgramReports final : public setup::services::DiagnosticsReports {
public:
    explicit ProgramReports(base::rt::Executor executor) : executor_(std::move(executor)) {}
    void spawn_session_tracker(std::shared_ptr<diagnostics::Diagnostics> diagnostics,
                               base::rt::BroadcastReceiver<core::agent::OrchestratorEvent> events) override {
        std::shared_ptr<SessionList> list = diagnostics ? diagnostics->sessions : std::make_shared<SessionList>();
        diagnostics::spawn_session_tracker(executor_, std::move(events), std::move(list));
    }

private:
    base::rt::Executor executor_;
};

}  // namespace

std::shared_ptr<setup::services::DiagnosticsReports> program_reports(base::rt::Executor executor) {
    return std::make_shared<ProgramReports>(std::move(executor));
}

}  // namespace halvern::app::diagnostics
