#include "app/src/start/exit/exit.hpp"

#include "app/src/start/exit/display_loss.hpp"

#include "base/log/log.hpp"
#include "core/state/records/journal/sessions.hpp"
#include "core/state/records/journal/writer.hpp"

namespace halvern::app::exit {

namespace {
constexpr std::string_view kTarget = "halvern_app_lib";
constexpr std::string_view kSystem = "halvern_app_lib::system";
constexpr std::int64_t kDrainLimitMs = 2000;
}  // namespace

std::string_view goodbye_outcome_text(GoodbyeOutcome outcome) {
    switch (outcome) {
        case GoodbyeOutcome::Confirmed: return "confirmed";
        case GoodbyeOutcome::Flushed: return "flushed";
        case GoodbyeOutcome::TimedOut: return "timed_out";
        case GoodbyeOutcome::Failed: return "failed";
        case GoodbyeOutcome::NoConnection: return "no_connection";
        case GoodbyeOutcome::AlreadySaid: return "already_said";
    }
    return "failed";
}

void run_exit_sequence(ExitNeighbours& n, const ExitStates& states, const base::Clock& clock, int code) {
    n.note_app_leaving("exit");
    HLOG_INFO(kSystem, "exiting");
    n.stop_stall_watch("exit");

    // 4. the goodbye, after the live sessions ended
    if (states.control && code == kDisplayLostExitCode) {
        GoodbyeOutcome outcome = n.end_sessions_for_failure(*states.control, kDisplayLostSessionEnd);
        HLOG_DEBUG(kTarget, "exit: no goodbye: the agent ends for the lost display, not by its choice",
                   {"reason", kDisplayLostSessionEnd}, {"outcome", goodbye_outcome_text(outcome)});
    } else if (states.control) {
        bool ending = n.windows_session_ending();
        auto why = ending ? transport::signaling::GoodbyeReason::Shutdown : transport::signaling::GoodbyeReason::Quit;
        GoodbyeOutcome outcome = n.end_sessions_for_exit(*states.control, why);
        HLOG_DEBUG(kTarget, "exit: goodbye done", {"reason", ending ? "shutdown" : "quit"},
                   {"outcome", goodbye_outcome_text(outcome)});
    } else {
        HLOG_WARN(kTarget, "no agent at exit: no goodbye to the backend");
    }

    // 5. the connection journal
    if (states.journal) {
        core::journal::close_journal_at_exit(*states.journal, static_cast<std::int64_t>(base::unix_ms_now(clock)));
        auto drained = core::journal::drain_journal(*states.journal);
        bool ok = drained == core::journal::DrainOutcome::Drained ||
                  drained == core::journal::DrainOutcome::NothingToDrain;
        HLOG_DEBUG(kTarget, "exit: the connection journal's writer drained", {"drained", ok},
                   {"limit_ms", kDrainLimitMs});
    } else {
        HLOG_WARN(kTarget, "no connection journal to close at exit");
    }

    // 6. the access cache's last list
    if (states.cache && states.control) {
        AgentBindings bindings = n.agent_bindings(*states.control);
        auto write = access_cache::compare_access_lists(*states.cache, bindings.list, bindings.heard, "exit");
        if (!write) write = access_cache::plan_waiting_write(*states.cache, "exit");
        // A write stuck on the disk must not hold the exit: past the wait the
        // file keeps the older list, and the steps after this one still run.
        if (write) (void)access_cache::write_access_cache(*states.cache, *write, access_cache::kExitWriteWait);
    } else {
        HLOG_WARN(kTarget, "no access cache or agent at exit: the cache is not checked");
    }

    // 7. the probation report
    n.report_probation_exit(n.supervisor_exit_asked());

    // 8. the run-state record, once the agent events are on their way
    n.wait_agent_events_written();
    if (n.windows_session_ending()) {
        n.record_exit(core::run_state::ExitKind::OsShutdown, "exit: Windows ends the session");
    } else {
        n.record_exit(core::run_state::ExitKind::AppExit, "exit");
    }

    // The log files close last.
    n.teardown_log_files("app_exit");
}

void on_run_event(ExitNeighbours& n, const ExitStates& states, const platform::shell::RunEvent& event,
                  const base::Clock& clock) {
    switch (event.kind) {
        case platform::shell::RunEventKind::ExitRequested:
            HLOG_DEBUG(kTarget, "exit requested", {"exit_code", event.code});
            n.note_app_leaving("exit requested");
            return;
        case platform::shell::RunEventKind::Exit: run_exit_sequence(n, states, clock, event.code); return;
        case platform::shell::RunEventKind::Ready: return;
    }
}

ExitStates exit_states(platform::shell::AppHandle& app) {
    return {app.state<core::agent::AgentControl>(), app.state<core::journal::Journal>(),
            app.state<access_cache::AccessCache>()};
}

}  // namespace halvern::app::exit
