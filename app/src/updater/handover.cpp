#include "app/src/updater/handover.hpp"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "app/src/logs/log_route/teardown.hpp"
#include "app/src/updater/log_target.hpp"
#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/exit.hpp"
#include "core/state/records/run_state/run_state.hpp"
#include "platform/shell/shell.hpp"
#include "platform/single_instance.hpp"

namespace halvern::app::updater {

namespace {

std::atomic<bool>& apply_mark() {
    static std::atomic<bool> mark{false};
    return mark;
}

// The orchestrator ended while the mark was set.
std::atomic<bool>& ended_during_apply() {
    static std::atomic<bool> noted{false};
    return noted;
}

}  // namespace

void set_apply_mark() {
    apply_mark().store(true);
    HLOG_DEBUG(kUpdaterTarget, "updates: apply in progress (an end of the orchestrator now is no failure)");
}

bool apply_in_progress() { return apply_mark().load(); }

namespace {

void log_failed_after_end() {
    HLOG_ERROR(kUpdaterTarget,
               "updates: the update failed after the orchestrator had ended during it: the app stays up with no link to "
               "the server — the supervisor did not relaunch it, the update being under way then, and nothing "
               "relaunches it now; restarting Halvern brings the link back");
}

}  // namespace

void end_apply_without_handover(bool handed_over) {
    if (handed_over) return;
    apply_mark().store(false);
    HLOG_DEBUG(kUpdaterTarget, "updates: apply over without a hand-over; the mark cleared");
    if (ended_during_apply().exchange(false)) log_failed_after_end();
}

void ended_for_update_apply(std::string_view why) {
    if (why != kApplyingReason) return;
    ended_during_apply().exchange(true);
    bool failed_already = false;
    if (!apply_mark().load() && ended_during_apply().exchange(false)) {
        log_failed_after_end();
        failed_already = true;
    }
    HLOG_WARN(kSuperviseTarget,
              "supervise: the orchestrator ended during an update's apply; no relaunch — if the apply fails, the app "
              "stays up with no link to the server",
              {"apply_failed_already", failed_already});
}

bool watchdog_is_running(const platform::Environment& env) {
    auto dir = platform::instance_dir(env);
    if (!dir) return false;
    platform::InstanceNames names{kWatchdogLockName, "", ""};
    auto held = platform::instance_lock_held(*dir, names);
    return held && *held;
}

base::Result<std::optional<platform::InstanceLock>> take_watchdog_lock(const platform::Environment& env) {
    auto dir = platform::instance_dir(env);
    if (!dir) return std::unexpected(dir.error());
    return platform::take_instance_lock(*dir, platform::InstanceNames{kWatchdogLockName, "", ""});
}

void release_named_mutex(std::optional<platform::InstanceLock> lock) { lock.reset(); }

void record_update_exit() {
    core::run_state::record_exit(core::run_state::ExitKind::UpdateExit, "exiting for the update's watchdog");
}

void update_goodbye(core::agent::AgentControl control, platform::shell::AppHandle* app) {
    auto outcome = core::agent::end_sessions_for_exit(control, core::goodbye::GoodbyeReason::Update);
    HLOG_DEBUG(kTaskTarget, "updates: goodbye said; exiting", {"outcome", outcome.name()});
    if (app) {
        app->request_exit(0);
    } else {
        ::_exit(0);
    }
}

void exit_if_still_running() {
    std::this_thread::sleep_for(std::chrono::seconds(20));
    HLOG_WARN(kTaskTarget, fmt::format("updates: still running {} s after handing over; exiting now", 20));
    log_route::teardown_log_files("update_exit");
    ::_exit(0);
}

}  // namespace halvern::app::updater
