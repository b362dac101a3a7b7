#pragma once
// Re-judging the helper from what the handle holds: the installation
// against the settings, the update asked for, the offer of a learned
// launcher, the Allow signal and the heartbeats' launching flag. It reads no
// file (but the launch exe's existence test) and calls no task or process
// API, so it runs every 500 ms and inside commands; overlapping refreshes
// are fine, each lock is held for its own step only.

#include <string>

#include "app/src/helper/game_helper/handle.hpp"

namespace halvern::app::game_helper {

// The watch calls it every cycle with an empty reason, and after each read
// of the installation with that read's reason.
void refresh_game_helper(GameHelperHandle& handle, const std::string& why);

}  // namespace halvern::app::game_helper
