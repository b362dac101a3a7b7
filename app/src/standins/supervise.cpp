#include "app/src/standins/supervise.hpp"

namespace halvern::app::supervise {

std::atomic<bool>& orchestrator_task_marker() {
    static auto* marker = new std::atomic<bool>(false);
    return *marker;
}

NoteSlot& orchestrator_panic_note() {
    static auto* slot = new NoteSlot();
    return *slot;
}

}  // namespace halvern::app::supervise
