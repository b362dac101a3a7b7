#include "app/src/supervision/supervise/orchestrator_end.hpp"

#include "app/src/supervision/supervise/judge.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/runtime.hpp"
#include "base/thread_stack.hpp"
#include "core/orchestrator/agent/run_loop.hpp"

namespace halvern::app::supervise {

namespace {

constexpr std::string_view kSupervise = "halvern_app_lib::supervise";

}  // namespace

base::rt::Awaitable<base::Result<void>> run_orchestrator(std::shared_ptr<core::agent::Agent> agent) {
    orchestrator_task_marker().store(true);
    auto ended = co_await core::agent::run_agent(*agent);
    // Not reset on a panic: the hook reads the mark as the panic passes the task's edge.
    orchestrator_task_marker().store(false);
    co_return ended;
}

OrchestratorEnd sort_orchestrator_end(const base::Result<base::Result<void>>& joined, NoteSlot& notes) {
    if (joined) {
        if (*joined) return {OrchestratorEnd::Returned{}};
        return {OrchestratorEnd::Failed{joined->error().display()}};
    }
    if (joined.error().code() == base::rt::Errc::panicked) {
        OrchestratorEnd::Panicked panicked;
        if (auto note = take_panic_note(notes)) {
            panicked.place_hash = std::move(note->place_hash);
            panicked.thread = std::move(note->thread);
        }
        return {std::move(panicked)};
    }
    HLOG_DEBUG(kSupervise,
               fmt::format("supervise: the orchestrator's task did not finish: {}", joined.error().display()));
    return {OrchestratorEnd::Cancelled{}};
}

base::rt::Awaitable<void> await_orchestrator_end(SupervisionContext context, SuperviseSeams seams) {
    auto joined = co_await context.orchestrator.join();
    OrchestratorEnd end = sort_orchestrator_end(joined, seams.notes ? *seams.notes : orchestrator_panic_note());
    std::string label(core::run_state::orchestrator_end_label(end));
    auto start = seams.start_thread ? seams.start_thread
                                    : base::detached_thread_starter(base::spawned_thread_stack_bytes());
    JudgeEnd judge = seams.judge ? seams.judge : JudgeEnd(supervise_orchestrator_end);
    auto started = start("halvern-supervise", [judge, judge_context = std::move(context.judge), end]() mutable {
        judge(std::move(judge_context), std::move(end));
    });
    if (!started) {
        HLOG_ERROR("halvern_app_lib::system",
                   fmt::format("supervise: the orchestrator ended and the thread to judge it did not start ({}); the "
                               "app stays up with no link to the server",
                               started.error().display()),
                   {"end", label});
    }
}

void supervise_orchestrator_end(SuperviseContext context, OrchestratorEnd end) {
    SuperviseOutcome outcome = judge_orchestrator_end(context, end);
    HLOG_DEBUG(kSupervise, "supervise: the orchestrator's end handled", {"outcome", outcome_text(outcome)});
}

void start_orchestrator(base::rt::Runtime& runtime, std::shared_ptr<core::agent::Agent> agent, SuperviseContext judge,
                        SuperviseSeams seams) {
    orchestrator_task_marker().store(true);
    auto task = runtime.spawn("halvern-orchestrator", run_orchestrator(std::move(agent)));
    HLOG_DEBUG(kSupervise, "supervise: the orchestrator runs; its end is watched", {"max_relaunches", 3},
               {"window_s", 3600});
    (void)runtime.spawn("halvern-supervise-wait",
                        await_orchestrator_end(SupervisionContext{std::move(task), std::move(judge)}, std::move(seams)));
}

}  // namespace halvern::app::supervise
