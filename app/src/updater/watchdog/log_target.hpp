#pragma once

namespace halvern::app::updater {

// The watchdog process's own lines.
inline constexpr const char* kWatchdogTarget = "halvern_app_lib::updater::watchdog";

}  // namespace halvern::app::updater
