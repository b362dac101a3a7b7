#pragma once
// The process-wide marks around the orchestrator's end: the app is leaving
// (set once by the exit, never cleared), the supervisor asked the exit, and
// the leaving reason the judgement starts with.

#include <atomic>
#include <optional>
#include <string_view>

namespace halvern::app::supervise {

[[nodiscard]] std::atomic<bool>& app_leaving_mark();
[[nodiscard]] std::atomic<bool>& supervisor_exit_asked_mark();

// Sets the leaving mark; only the call that sets it logs.
void note_app_leaving(std::string_view why);

// The system-events window's mark, read here in one place.
[[nodiscard]] bool windows_session_ending();

// The first of: the exit asked, Windows ending the session, an update's
// apply, an exit already recorded in the run state; none when the app is
// not leaving.
[[nodiscard]] std::optional<std::string_view> leaving_reason();

}  // namespace halvern::app::supervise
