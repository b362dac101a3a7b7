#pragma once
// The one-line summary of the PC's game-only settings that the start-up and
// game access log lines carry.

#include <optional>
#include <string>

#include "core/state/config/settings.hpp"

namespace halvern::core::config {

// "game-only on|off, «Только для гостей» on|off, game <label>|none".
[[nodiscard]] std::string game_only_summary(bool game_only, bool guests_only, const std::optional<GameBinding>& game);

}  // namespace halvern::core::config
