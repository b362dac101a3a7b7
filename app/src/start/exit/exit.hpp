#pragma once
// The end of the process. The shell's run-event callback only notes an
// exit request; on the exit itself it runs the exit sequence once, on the
// main thread: the leaving mark, the stall watch stopped, the goodbye after
// the sessions ended, the journal closed and drained within its bound, the
// access cache's last list, the probation report, the run-state record and
// the log files. Every step that can wait has a bound, and none stops the
// ones after it. An exit for the lost display is the agent's failure, not
// an end it chose: its sessions end with the failure's reason and no
// goodbye is said.

#include <memory>
#include <string_view>
#include <vector>

#include "app/src/ground/access_cache/access_cache.hpp"
#include "app/src/window/home/agent_reads.hpp"
#include "base/time.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/state/records/exit_kind.hpp"
#include "core/state/records/journal/journal.hpp"
#include "platform/shell/shell.hpp"
#include "transport/signaling/messages/wire_enums.hpp"

namespace halvern::app::exit {

enum class GoodbyeOutcome { Confirmed, Flushed, TimedOut, Failed, NoConnection, AlreadySaid };
[[nodiscard]] std::string_view goodbye_outcome_text(GoodbyeOutcome outcome);

using home::AgentBindings;

// What the exit asks of the supervisor, the tray, the orchestrator, the
// updater and the log files.
class ExitNeighbours {
public:
    virtual ~ExitNeighbours() = default;
    virtual void note_app_leaving(std::string_view why) = 0;
    // True when this call set the stall watch's stop flag.
    virtual bool stop_stall_watch(std::string_view why) = 0;
    [[nodiscard]] virtual bool windows_session_ending() = 0;
    virtual GoodbyeOutcome end_sessions_for_exit(core::agent::AgentControl& control,
                                                 transport::signaling::GoodbyeReason why) = 0;
    // The sessions ended with the agent's failure `reason`, and no goodbye.
    virtual GoodbyeOutcome end_sessions_for_failure(core::agent::AgentControl& control, std::string_view reason) = 0;
    [[nodiscard]] virtual AgentBindings agent_bindings(core::agent::AgentControl& control) = 0;
    [[nodiscard]] virtual bool supervisor_exit_asked() = 0;
    // The clean-exit report into health.json while on probation.
    virtual void report_probation_exit(bool supervisor_asked) = 0;
    // The agent events queued so far reach their file (bounded).
    virtual void wait_agent_events_written() = 0;
    virtual void record_exit(core::run_state::ExitKind kind, std::string_view why) = 0;
    virtual void teardown_log_files(std::string_view why) = 0;
};

struct ExitStates {
    std::shared_ptr<core::agent::AgentControl> control;
    std::shared_ptr<core::journal::Journal> journal;
    std::shared_ptr<access_cache::AccessCache> cache;
};

// `code` is the process's exit status (the lost display's says the exit is
// the agent's failure).
void run_exit_sequence(ExitNeighbours& neighbours, const ExitStates& states, const base::Clock& clock, int code = 0);

// The run-event callback's body: an exit request noted, the exit run.
void on_run_event(ExitNeighbours& neighbours, const ExitStates& states, const platform::shell::RunEvent& event,
                  const base::Clock& clock);

// The states as the shell holds them.
[[nodiscard]] ExitStates exit_states(platform::shell::AppHandle& app);

}  // namespace halvern::app::exit
