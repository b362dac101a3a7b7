#pragma once
// The glue around the hand-over to the update watchdog: the apply mark (set
// just before the exe swap; while it is set an end of the orchestrator is
// no failure), the question whether a watchdog runs, the exit record, the
// goodbye thread's body and the exit timer's body.

#include <string_view>

#include <optional>

#include "base/error.hpp"
#include "platform/env.hpp"
#include "platform/single_instance.hpp"

namespace halvern::core::agent {
struct AgentControl;
}
namespace halvern::platform::shell {
class AppHandle;
}

namespace halvern::app::updater {

// The watchdog's lock file in the runtime folder; held by the watchdog, only
// asked here.
inline constexpr const char* kWatchdogLockName = "Halvern-update-watchdog";

// Sets the apply mark (logs it).
void set_apply_mark();
[[nodiscard]] bool apply_in_progress();
// False: the mark cleared and, when the orchestrator ended meanwhile, an
// error that nothing relaunches it. True: nothing.
void end_apply_without_handover(bool handed_over);
// The supervisor's leaving reason while the apply mark is set.
inline constexpr std::string_view kApplyingReason = "an update is being applied";
inline constexpr const char* kSuperviseTarget = "halvern_app_lib::supervise";
// Called by the supervisor when the orchestrator ended while the app is
// leaving, with the leaving reason: for an apply, the end is noted so that
// a failing apply reports it, once, whichever side comes second.
void ended_for_update_apply(std::string_view why);

// True when an update watchdog holds its lock file; never fails.
[[nodiscard]] bool watchdog_is_running(const platform::Environment& env = platform::system_environment());
// The watchdog's side: its lock taken (none when another watchdog holds
// it), and given back; giving it back never fails.
[[nodiscard]] base::Result<std::optional<platform::InstanceLock>> take_watchdog_lock(
    const platform::Environment& env = platform::system_environment());
void release_named_mutex(std::optional<platform::InstanceLock> lock);

// The run state's exit kind `update_exit`.
void record_update_exit();

// The thread "halvern-update-goodbye": the sessions ended, the goodbye said
// with `update`, the shell asked to exit with code 0.
void update_goodbye(core::agent::AgentControl control, platform::shell::AppHandle* app);

// The exit timer: 20 s, then the log files closed and the process ended
// with code 0. Never returns.
[[noreturn]] void exit_if_still_running();

}  // namespace halvern::app::updater
