#pragma once
// The one record through which the window learns game-only mode and the
// game helper, built from what the program holds in memory: no file is read
// and no task is asked while it is built.

#include <optional>
#include <string>

#include "app/src/helper/game_helper/handle.hpp"
#include "core/state/config/settings.hpp"

namespace halvern::app::game_helper {

struct GameOnlyView {
    struct Game {
        std::string exe_path, exe_name, window_class;
    };
    struct Helper {
        bool enabled = false;
        std::optional<std::string> launch_exe, launch_name;
        bool installed = false;
        std::optional<std::string> mismatch;  // not_installed, game, launch, needs_setup
        bool outdated = false;
        std::optional<std::string> found_launch;
        std::optional<std::string> state;
        bool failed_launch = false;
    };
    bool enabled = false;
    bool for_guests = false;
    std::optional<Game> game;
    Helper helper;
};

// A bound game's name: its display name as stored unless that is blank,
// else the file name of its exe path.
[[nodiscard]] std::string game_name(const core::config::GameBinding& game);

// Each part read under its own lock, one lock at a time.
[[nodiscard]] GameOnlyView game_only_view(GameHelperHandle& handle);
// Compact JSON, keys in the record's order.
[[nodiscard]] std::string game_only_view_json(const GameOnlyView& view);

}  // namespace halvern::app::game_helper
