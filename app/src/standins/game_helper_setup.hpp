#pragma once
// The elevated set-up action of the game-helper integration and the checks
// of its command line. This build has no game helper to install: the action
// touches nothing and reports failure (1).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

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

[[nodiscard]] bool is_valid_sid(std::string_view text);
[[nodiscard]] std::expected<void, std::string> check_launch_exe(std::string_view text);
[[nodiscard]] std::expected<void, std::string> check_absolute_path(std::string_view text, std::string_view label);
[[nodiscard]] std::expected<void, std::string> check_window_class(std::string_view text);
[[nodiscard]] std::expected<TaskLanguage, std::string> parse_task_language(std::string_view text);

[[nodiscard]] std::uint8_t run_game_helper_setup_action(const SetupAction& action);

}  // namespace halvern::app::game_helper
