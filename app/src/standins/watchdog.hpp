#pragma once
// The update watchdog's run, which this build does not have yet: it starts
// no work and answers 4, the code of a watchdog that did not start its work.

#include "app/src/updater/launch/command_line.hpp"

namespace halvern::app::updater {

[[nodiscard]] int run_watchdog(const WatchdogReading& reading);

}  // namespace halvern::app::updater
