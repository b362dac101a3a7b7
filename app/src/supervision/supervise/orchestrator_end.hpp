#pragma once
// The orchestrator's task and the watch on its end: the task runs the
// agent with the panic hook's mark set; a second task waits for its end,
// sorts how it ended and starts the thread `halvern-supervise` to judge it.

#include <functional>
#include <memory>
#include <optional>

#include "app/src/supervision/supervise/panic_note.hpp"
#include "base/error.hpp"
#include "base/runtime/task.hpp"
#include "base/thread.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/state/records/run_state/run_state.hpp"

namespace halvern::platform::shell {
class AppHandle;
}
namespace halvern::core::input_session {
class Injector;
}
namespace halvern::base::rt {
class Runtime;
}

namespace halvern::app::supervise {

using core::run_state::OrchestratorEnd;

// What the judging thread owns for its judgement.
struct SuperviseContext {
    platform::shell::AppHandle* app = nullptr;
    std::optional<core::agent::AgentControl> control;
    std::shared_ptr<core::input_session::Injector> injector;
};

// What the wait is given: the orchestrator's task and the judgement's context.
struct SupervisionContext {
    base::rt::JoinHandle<base::Result<void>> orchestrator;
    SuperviseContext judge;
};

using JudgeEnd = std::function<void(SuperviseContext, OrchestratorEnd)>;

// What the wait reaches; empty members are the process's own.
struct SuperviseSeams {
    base::ThreadStarter start_thread;  // the spawned threads' stack
    JudgeEnd judge;                    // `supervise_orchestrator_end`
    NoteSlot* notes = nullptr;         // `orchestrator_panic_note()`
};

// The orchestrator's task: `run_agent`, with the marker set while it runs.
// The pointer keeps what the agent was assembled with alive until it ends.
[[nodiscard]] base::rt::Awaitable<base::Result<void>> run_orchestrator(std::shared_ptr<core::agent::Agent> agent);

// How the task ended, from what its join gave: its value, its error, a
// panic (the note taken out of `notes`) or no end at all.
[[nodiscard]] OrchestratorEnd sort_orchestrator_end(const base::Result<base::Result<void>>& joined, NoteSlot& notes);

// Waits for the orchestrator's end and hands it to the judging thread;
// completes once that thread has started or could not.
[[nodiscard]] base::rt::Awaitable<void> await_orchestrator_end(SupervisionContext context, SuperviseSeams seams = {});

// The judgement on the thread `halvern-supervise`: exit, relaunch or stay
// up; its outcome is logged.
void supervise_orchestrator_end(SuperviseContext context, OrchestratorEnd end);

// The set-up hook's step: spawns the orchestrator's task and the wait for
// its end on `runtime`.
void start_orchestrator(base::rt::Runtime& runtime, std::shared_ptr<core::agent::Agent> agent, SuperviseContext judge,
                        SuperviseSeams seams = {});

}  // namespace halvern::app::supervise
