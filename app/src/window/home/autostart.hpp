#pragma once
// The commands of the autostart switch: `set_autostart` (Settings) and
// `answer_autostart_offer` (the main view's card) change the entry through
// `autostart::apply_autostart` and answer its failure text.

#include "app/src/ground/commands/dispatcher.hpp"
#include "app/src/owner/autostart/seams.hpp"

namespace halvern::app::home {

void register_autostart_commands(commands::Dispatcher& dispatcher, autostart::AutostartSeams seams = {});

}  // namespace halvern::app::home
