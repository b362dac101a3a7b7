#pragma once
// The exit's neighbours as this build has them, and the shell's run-event
// callback over them.

#include <atomic>

#include "app/src/start/exit/exit.hpp"

namespace halvern::app::exit {


class StandardNeighbours final : public ExitNeighbours {
public:
    void note_app_leaving(std::string_view why) override;
    bool stop_stall_watch(std::string_view why) override;
    bool windows_session_ending() override;
    GoodbyeOutcome end_sessions_for_exit(core::agent::AgentControl& control,
                                         transport::signaling::GoodbyeReason why) override;
    GoodbyeOutcome end_sessions_for_failure(core::agent::AgentControl& control, std::string_view reason) override;
    AgentBindings agent_bindings(core::agent::AgentControl& control) override;
    bool supervisor_exit_asked() override;
    void report_probation_exit(bool supervisor_asked) override;
    void wait_agent_events_written() override;
    void record_exit(core::run_state::ExitKind kind, std::string_view why) override;
    void teardown_log_files(std::string_view why) override;
};

// The run-event callback start-up installs.
void app_exit(platform::shell::AppHandle& app, const platform::shell::RunEvent& event);

}  // namespace halvern::app::exit
