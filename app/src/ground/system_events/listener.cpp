/*
 * Runs the listening thread from start to end. A once-only function hands a body to the thread
 * starter; on the new thread that body opens the source, goes through its set-up steps and then
 * stays in the source's `run`, where the procedure answers each message. The agent travels
 * separately, through the shared cell, and is looked up for each message.
 */
#include "app/src/ground/system_events/listener.hpp"

#include <atomic>

#include <fmt/format.h>

#include "app/src/ground/system_events/marks.hpp"
#include "base/log/log.hpp"

namespace halvern::app::system_events {

void system_events_thread(platform::system_events::EventSource& source, const ProcedureOutlets& outlets) {
    for (const auto& step : source.set_up()) {
        if (!step.error) {
            if (step.name == "RegisterSuspendResumeNotification") {
                HLOG_DEBUG(kWinTarget, "system events: registered for suspend and resume notifications");
            } else if (!step.required) {
                HLOG_DEBUG(kWinTarget, fmt::format("system events: {} done", step.name));
            }
            continue;
        }
        // A required step that fails ends the listening before `run`; a failed optional step only
        // warns and the loop goes on.
        if (step.required) {
            HLOG_WARN(kWinTarget, fmt::format("system events: {} failed ({}); not listening", step.name, *step.error));
            return;
        }
        HLOG_WARN(kWinTarget, fmt::format("system events: {} failed ({}); the sleep broadcast is still heard on "
                                          "ordinary sleep",
                                          step.name, *step.error));
    }
    HLOG_INFO(kWinTarget,
              "system events: listening for the end of the Windows session, sleep and resume (the goodbye to the "
              "backend)");
    auto end = source.run([&outlets](std::uint32_t message, std::uintptr_t wparam, std::int64_t lparam) {
        return system_events_proc(outlets, message, wparam, lparam);
    });
    if (end.failure) {
        HLOG_WARN(kWinTarget, fmt::format("system events: GetMessageW failed ({}); the listening thread ends", *end.failure));
    } else {
        HLOG_DEBUG(kWinTarget, "system events: WM_QUIT; the listening thread ends");
    }
}

void start_system_events(std::shared_ptr<core::agent::AgentControl> control, SourceOpener open,
                         const base::ThreadStarter& starter) {
    static std::atomic<bool> started{false};
    // The exchange tests and sets in one step, so of two callers at once only one passes. A later
    // call leaves here, and its `control` is not kept.
    if (started.exchange(true)) return;
    auto body = [open = std::move(open)] {
        auto source = open();
        // A null source ends the thread quietly. The temporary outlets live until the call
        // returns, which covers the reference the message callback holds.
        if (source) system_events_thread(*source, program_outlets());
    };
    if (auto begun = starter("halvern-system-events", std::move(body)); !begun) {
        HLOG_WARN(kWinTarget, fmt::format("system events: the listening thread did not start ({}); not listening",
                                          begun.error().display()));
    }
    // Until this has run, a message finds no agent and the procedure does only its own half.
    if (control) (void)set_agent_to_tell(std::move(control));
}

}  // namespace halvern::app::system_events
