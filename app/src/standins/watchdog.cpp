#include "app/src/standins/watchdog.hpp"

namespace halvern::app::updater {

int run_watchdog(const WatchdogReading&) { return 4; }

}  // namespace halvern::app::updater
