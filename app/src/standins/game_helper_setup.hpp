#pragma once
// The elevated set-up action of the game-helper integration and the checks
// of its command line. This build has no game helper to install: the action
// touches nothing and reports failure (1).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "game-helper/record/checks.hpp"

namespace halvern::app::game_helper {

enum class TaskLanguage { Ru, En };

struct Install {
    std::string sid, launch_exe, window_exe, window_class;
    TaskLanguage language = TaskLanguage::En;
};
struct Remove {
    std::string sid;
};
using SetupAction = std::variant<Install, Remove>;

// The field checks are the records' own.
using halvern::game_helper::check_absolute_path;
using halvern::game_helper::check_launch_exe;
using halvern::game_helper::check_window_class;
using halvern::game_helper::is_valid_sid;

[[nodiscard]] std::expected<TaskLanguage, std::string> parse_task_language(std::string_view text);

[[nodiscard]] std::uint8_t run_game_helper_setup_action(const SetupAction& action);

}  // namespace halvern::app::game_helper
