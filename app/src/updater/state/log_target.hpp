#pragma once

namespace halvern::app::updater {

// The update loop and its steps (and the records' lines they cause).
inline constexpr const char* kTaskTarget = "halvern_app_lib::updater::task";
// The record files' own lines (every write).
inline constexpr const char* kStateTarget = "halvern_app_lib::updater::state";
// The apply side: swap, restore, the watchdog's start, and the changes of
// state.json that start over from a damaged file.
inline constexpr const char* kApplyTarget = "halvern_app_lib::updater::apply";

}  // namespace halvern::app::updater
