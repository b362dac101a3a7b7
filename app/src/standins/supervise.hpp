#pragma once
// What the panic hook shares with the orchestrator's supervision: the mark
// set while the orchestrator task runs, and the note of its panic.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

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

}  // namespace halvern::app::supervise
