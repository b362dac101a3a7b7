#include "core/state/config/game_only_summary.hpp"

#include <fmt/core.h>

namespace halvern::core::config {

std::string game_only_summary(bool game_only, bool guests_only, const std::optional<GameBinding>& game) {
    return fmt::format("game-only {}, «Только для гостей» {}, game {}", game_only ? "on" : "off",
                       guests_only ? "on" : "off", game ? game_label(*game) : std::string("none"));
}

}  // namespace halvern::core::config
