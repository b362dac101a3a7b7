#pragma once
// Learning the game's launcher from the parent process of the game, when
// the owner starts the game through it. One step of every watch cycle.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/src/helper/game_helper/handle.hpp"

namespace halvern::app::game_helper {

struct LauncherWatch {
    std::optional<std::string> watched_game;
    std::vector<std::uint32_t> judged_pids;
    // Not read yet, the session, or why it could not be read.
    std::variant<std::monostate, std::uint32_t, std::string> own_session;
    std::optional<std::string> last_list_error;
};

// Stores a learned launcher in the settings and config.json; nothing else.
void learn_launcher(GameHelperHandle& handle, LauncherWatch& watch);

}  // namespace halvern::app::game_helper
