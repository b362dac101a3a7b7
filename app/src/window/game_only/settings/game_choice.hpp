#pragma once
// The settings are the helper handle's, the same the agent's control holds.
//
// The window's three synchronous game-only commands: the switch, the game
// picked from the open windows, and «Только для гостей». Each changes the
// shared settings through the agent's operations (which save config.json
// and re-judge the live sessions), lets the game helper judge itself again
// and answers with the game-only view. A config.json that cannot be written
// only costs warnings: the change holds in memory.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/helper/game_helper/view.hpp"
#include "core/state/config/settings.hpp"

namespace halvern::core::agent {
struct SharedGameAccess;
}

namespace halvern::app::game_only {

using game_helper::GameHelperHandle;
using game_helper::GameOnlyView;

inline constexpr const char* kSystemTarget = "halvern_app_lib::system";

// "the main view" for exactly "home"; "Settings" otherwise.
[[nodiscard]] std::string_view origin_text(const std::optional<std::string>& from);

// The paths and class trimmed; the display name is the trimmed path's last
// piece.
[[nodiscard]] core::config::GameBinding binding_from_choice(std::string_view exe_path, std::string_view window_class);

[[nodiscard]] GameOnlyView set_game_only(core::agent::SharedGameAccess& game_access, GameHelperHandle& helper, bool enabled,
                                         const std::optional<std::string>& from);

// The view, or "the bound exe path is empty" / "the bound window class is
// empty". `enable` true also turns game-only on; nothing here turns it off.
[[nodiscard]] std::expected<GameOnlyView, std::string> apply_game_choice(core::agent::SharedGameAccess& game_access,
                                                                         GameHelperHandle& helper,
                                                                         const std::string& exe_path,
                                                                         const std::string& window_class,
                                                                         std::optional<bool> enable,
                                                                         const std::optional<std::string>& from);

[[nodiscard]] GameOnlyView set_game_only_for_guests(core::agent::SharedGameAccess& game_access, GameHelperHandle& helper,
                                                    bool enabled);

}  // namespace halvern::app::game_only
