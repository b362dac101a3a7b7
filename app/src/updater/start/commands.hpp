#pragma once
// The page's four update commands: `get_update_status`, `check_for_updates`,
// `apply_update` and `set_auto_update`. They never wait for the update
// loop: they read the shared status, or put a request on its channel.

#include "app/src/ground/commands/dispatcher.hpp"

namespace halvern::app::updater {

void register_update_commands(commands::Dispatcher& d);

}  // namespace halvern::app::updater
