#pragma once

#include "app/src/updater/state/log_target.hpp"

namespace halvern::app::updater {

// The updater's set-up, commands and hand-over glue.
inline constexpr const char* kUpdaterTarget = "halvern_app_lib::updater";
// The update key's lines at set-up.
inline constexpr const char* kPubkeyTarget = "halvern_app_lib::updater::pubkey";

}  // namespace halvern::app::updater
