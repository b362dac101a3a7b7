#include "app/src/standins/supervise.hpp"

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/run_loop.hpp"

namespace halvern::app::supervise {

std::atomic<bool>& orchestrator_task_marker() {
    static auto* marker = new std::atomic<bool>(false);
    return *marker;
}

NoteSlot& orchestrator_panic_note() {
    static auto* slot = new NoteSlot();
    return *slot;
}

base::rt::Awaitable<void> supervise_orchestrator(std::shared_ptr<core::agent::Agent> agent) {
    orchestrator_task_marker().store(true);
    auto ended = co_await core::agent::run_agent(*agent);
    orchestrator_task_marker().store(false);
    if (ended) {
        HLOG_INFO("halvern_app_lib", "orchestrator: ended (its command channel closed)");
    } else {
        HLOG_ERROR("halvern_app_lib", "orchestrator: ended by a failure", {"error", ended.error().display()});
    }
}

}  // namespace halvern::app::supervise
