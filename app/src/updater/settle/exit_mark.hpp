#pragma once
// The clean-quit mark of a run on probation, set at its exit: the watchdog
// then takes the exit for a quit, not a failure.

#include "app/src/updater/probation.hpp"
#include "app/src/updater/settle/steps.hpp"

namespace halvern::app::updater {

// `orchestrator_ended`: the exit comes from the orchestrator's end (then no
// mark: the watchdog is to take it for a failure). The slot is read without
// waiting for its lock.
void report_probation_exit(bool orchestrator_ended, ProbationSlot& slot = probation_slot(),
                           const SettleWorld& world = {});

}  // namespace halvern::app::updater
