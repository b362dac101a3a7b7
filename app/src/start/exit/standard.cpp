// The exit's neighbours: the leaving mark and the supervisor's ask
// (supervision), the stall watch's stop, the end of the session's mark (the
// system events) and the probation report (the updater keeps no probation
// record yet: never on probation).
// The sessions' end before the goodbye is the orchestrator's.

#include "app/src/start/exit/standard.hpp"

#include "app/src/start/exit/display_loss.hpp"
#include "app/src/ground/system_events/marks.hpp"
#include "app/src/logs/log_route/teardown.hpp"
#include "app/src/supervision/stall_watch/loop.hpp"
#include "app/src/supervision/supervise/leaving.hpp"
#include "app/src/updater/settle/exit_mark.hpp"
#include "base/log/log.hpp"
#include "core/orchestrator/agent/exit.hpp"
#include "core/state/records/agent_events/queue.hpp"
#include "core/state/records/run_state/run_state.hpp"

namespace halvern::app::exit {

void StandardNeighbours::note_app_leaving(std::string_view why) { supervise::note_app_leaving(why); }

bool StandardNeighbours::stop_stall_watch(std::string_view why) { return stall_watch::stop_stall_watch(why); }

bool StandardNeighbours::windows_session_ending() { return system_events::windows_session_ending(); }

namespace {

GoodbyeOutcome outcome_of(const core::goodbye::GoodbyeOutcome& outcome) {
    using Kind = core::goodbye::GoodbyeOutcome::Kind;
    switch (outcome.kind) {
        case Kind::Confirmed: return GoodbyeOutcome::Confirmed;
        case Kind::Flushed: return GoodbyeOutcome::Flushed;
        case Kind::TimedOut: return GoodbyeOutcome::TimedOut;
        case Kind::Failed: return GoodbyeOutcome::Failed;
        case Kind::NoConnection: return GoodbyeOutcome::NoConnection;
        case Kind::AlreadySaid: return GoodbyeOutcome::AlreadySaid;
    }
    return GoodbyeOutcome::Failed;
}

}  // namespace

GoodbyeOutcome StandardNeighbours::end_sessions_for_exit(core::agent::AgentControl& control,
                                                         transport::signaling::GoodbyeReason why) {
    return outcome_of(core::agent::end_sessions_for_exit(control, why));
}

GoodbyeOutcome StandardNeighbours::end_sessions_for_failure(core::agent::AgentControl& control,
                                                            std::string_view reason) {
    return outcome_of(core::agent::end_sessions_for_failure(control, reason));
}

AgentBindings StandardNeighbours::agent_bindings(core::agent::AgentControl& control) {
    return home::agent_bindings(control);
}

bool StandardNeighbours::supervisor_exit_asked() { return supervise::supervisor_exit_asked_mark().load(); }

void StandardNeighbours::report_probation_exit(bool supervisor_asked) {
    updater::report_probation_exit(supervisor_asked);
}

void StandardNeighbours::wait_agent_events_written() {
    if (auto* queue = core::agent_events::installed_queue().get()) {
        (void)core::agent_events::wait_agent_events_written(*queue, std::chrono::milliseconds(1000));
    }
}

void StandardNeighbours::record_exit(core::run_state::ExitKind kind, std::string_view why) {
    core::run_state::record_exit(kind, why);
}

void StandardNeighbours::teardown_log_files(std::string_view why) { log_route::teardown_log_files(why); }

void app_exit(platform::shell::AppHandle& app, const platform::shell::RunEvent& event) {
    static StandardNeighbours neighbours;
    if (event.kind == platform::shell::RunEventKind::ExitRequested && event.code == 0) check_display_at_exit(app);
    on_run_event(neighbours, exit_states(app), event, base::system_clock());
}

}  // namespace halvern::app::exit
