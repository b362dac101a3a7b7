#pragma once
// What the panic hook shares with the orchestrator's supervision: the mark
// set while the orchestrator task runs, and the note of its panic.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime/async_fwd.hpp"

namespace halvern::core::agent {
struct Agent;
}

namespace halvern::app::supervise {

// Set by supervision while the orchestrator task runs.
[[nodiscard]] std::atomic<bool>& orchestrator_task_marker();

struct OrchestratorPanicNote {
    std::string place_hash;
    std::optional<std::string> thread;
};

// The one note, behind its lock.
struct NoteSlot {
    std::mutex mutex;
    std::optional<OrchestratorPanicNote> note;
};
[[nodiscard]] NoteSlot& orchestrator_panic_note();

// The orchestrator task: `run_agent` on the agent, with the marker set
// while it runs and how it ended logged. The agent's pointer keeps what it
// was assembled with alive until the task ends.
[[nodiscard]] base::rt::Awaitable<void> supervise_orchestrator(std::shared_ptr<core::agent::Agent> agent);

}  // namespace halvern::app::supervise
