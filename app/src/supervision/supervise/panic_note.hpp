#pragma once
// What the panic hook shares with the orchestrator's supervision: the mark
// set while the orchestrator's task runs, and the note of its last panic.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace halvern::app::supervise {

// Set while the orchestrator's task runs.
[[nodiscard]] std::atomic<bool>& orchestrator_task_marker();

struct OrchestratorPanicNote {
    std::string place_hash;
    std::optional<std::string> thread;
};

// The one note, behind its lock; a later panic's note replaces an earlier one.
struct NoteSlot {
    std::mutex mutex;
    std::optional<OrchestratorPanicNote> note;
};
[[nodiscard]] NoteSlot& orchestrator_panic_note();

// Takes the note out, leaving the slot empty.
[[nodiscard]] std::optional<OrchestratorPanicNote> take_panic_note(NoteSlot& slot = orchestrator_panic_note());

}  // namespace halvern::app::supervise
