#include "app/src/supervision/supervise/leaving.hpp"

#include "app/src/ground/system_events/marks.hpp"
#include "app/src/updater/handover.hpp"
#include "base/log/log.hpp"
#include "core/state/records/run_state/run_state.hpp"

namespace halvern::app::supervise {

std::atomic<bool>& app_leaving_mark() {
    static std::atomic<bool> mark{false};
    return mark;
}

std::atomic<bool>& supervisor_exit_asked_mark() {
    static std::atomic<bool> mark{false};
    return mark;
}

void note_app_leaving(std::string_view why) {
    if (app_leaving_mark().exchange(true)) return;
    HLOG_DEBUG("halvern_app_lib::supervise", "supervise: the app is leaving; an end of the orchestrator is no failure",
               {"why", why});
}

bool windows_session_ending() { return system_events::windows_session_ending(); }

std::optional<std::string_view> leaving_reason() {
    if (app_leaving_mark().load()) return "the app's exit was requested";
    if (windows_session_ending()) return "Windows is ending the session";
    if (updater::apply_in_progress()) return updater::kApplyingReason;
    using core::run_state::ExitKind;
    switch (core::run_state::recorded_exit_kind().value_or(ExitKind::Unknown)) {
        case ExitKind::AppExit: return "the app's exit is recorded";
        case ExitKind::UpdateExit: return "the app is exiting for an update";
        case ExitKind::OsShutdown: return "Windows is ending the session (recorded)";
        default: return std::nullopt;
    }
}

}  // namespace halvern::app::supervise
