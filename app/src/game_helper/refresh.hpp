#pragma once
// Re-judging the helper from what the handle holds: the installation
// against the settings, the offer of a learned launcher, the Allow signal.

#include <string>

#include "app/src/game_helper/handle.hpp"

namespace halvern::app::game_helper {

// The watch calls it every cycle with an empty reason, and after each read
// of the installation with that read's reason.
void refresh_game_helper(GameHelperHandle& handle, const std::string& why);

}  // namespace halvern::app::game_helper
