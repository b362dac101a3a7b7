/*
 * Picks an action by the hook's name and answers in the JSON shape the socket writes back; a name
 * that matches neither branch gets an error answer holding that name.
 */
#include "app/src/start/startup/test_hooks.hpp"

#include <chrono>
#include <thread>

#include "app/src/start/startup/log_target.hpp"
#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "platform/shell/command_call.hpp"

namespace halvern::app::startup {

std::string answer_test_hook(platform::shell::AppHandle& app, const std::string& hook, std::uint64_t ms) {
    if (hook == "end_orchestrator") {
        auto control = app.state<core::agent::AgentControl>();
        // Without agent state there is no channel to close, so the caller gets an error instead of
        // an ok for nothing done.
        if (!control) return platform::shell::error_answer("no agent");
        HLOG_WARN(kTarget, "test commands: the orchestrator's command channel closed");
        control->commands.close();
        return "{\"ok\":true}";
    }
    if (hook == "hang_main") {
        HLOG_WARN(kTarget, "test commands: the main thread held", {"ms", ms});
        // The closure takes ms by value, so it does not depend on this call's frame still existing
        // when the main thread runs it.
        auto posted = app.run_on_main_thread([ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
        if (!posted) return platform::shell::error_answer(posted.error().display());
        return "{\"ok\":true}";
    }
    return platform::shell::error_answer("no test hook " + hook);
}

}  // namespace halvern::app::startup
