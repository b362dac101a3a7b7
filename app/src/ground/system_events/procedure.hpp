#pragma once
// The system-events window's procedure: for the end of the session, sleep
// and resume it first does its own half (the log line, the run state),
// then, with an agent to tell, the agent's half (the mark, the goodbye, the
// sessions' end, the resume notice), and answers only after both. It
// always allows the end of the session.

#include <cstdint>
#include <string>

#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/goodbye/goodbye.hpp"

namespace halvern::app::system_events {

inline constexpr std::string_view kTarget = "halvern_app_lib::system_events";
inline constexpr std::string_view kWinTarget = "halvern_app_lib::system_events::win";

// What the procedure does outside itself; the program's by default.
struct ProcedureOutlets {
    std::function<core::agent::AgentControl*()> agent = [] { return static_cast<core::agent::AgentControl*>(nullptr); };
    std::function<void(std::string_view why)> record_shutdown_exit;
    std::function<void(std::string_view why)> take_back_shutdown_exit;
    std::function<void(std::string_view why)> resume_watch_after_exit_taken_back;
    std::function<core::goodbye::GoodbyeOutcome(core::agent::AgentControl&, core::goodbye::GoodbyeReason)> ask_goodbye;
    std::function<core::goodbye::GoodbyeOutcome(core::agent::AgentControl&)> end_sessions_for_exit;
    std::function<void(core::agent::AgentControl&, std::string_view why)> lift_goodbye;
};
[[nodiscard]] ProcedureOutlets program_outlets();

// `EndFlags { critical: …, logoff: …, close_app: … }`, and what the end is.
[[nodiscard]] std::string end_flags_text(std::int64_t lparam);
[[nodiscard]] std::string_view end_what(std::int64_t lparam);

// The result Windows gets; a message it does not handle gives `fallback`.
[[nodiscard]] std::intptr_t system_events_proc(const ProcedureOutlets& out, std::uint32_t message,
                                               std::uintptr_t wparam, std::int64_t lparam, std::intptr_t fallback = 0);

// Sends `ResumedFromSleep` without waiting; whether it was delivered.
bool notify_resumed_from_sleep(core::agent::AgentControl& control);

}  // namespace halvern::app::system_events
