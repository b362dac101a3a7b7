#include "app/src/supervision/supervise/panic_note.hpp"

#include <utility>

namespace halvern::app::supervise {

std::atomic<bool>& orchestrator_task_marker() {
    static auto* marker = new std::atomic<bool>(false);
    return *marker;
}

NoteSlot& orchestrator_panic_note() {
    static auto* slot = new NoteSlot();
    return *slot;
}

std::optional<OrchestratorPanicNote> take_panic_note(NoteSlot& slot) {
    std::lock_guard lock(slot.mutex);
    return std::exchange(slot.note, std::nullopt);
}

}  // namespace halvern::app::supervise
