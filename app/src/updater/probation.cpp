#include "app/src/updater/probation.hpp"

namespace halvern::app::updater {

ProbationSlot& probation_slot() {
    static ProbationSlot slot;
    return slot;
}

bool on_probation(ProbationSlot& slot) {
    std::lock_guard lock(slot.mutex);
    return slot.facts.has_value();
}

}  // namespace halvern::app::updater
