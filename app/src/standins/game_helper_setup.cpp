#include "app/src/standins/game_helper_setup.hpp"

#include <fmt/format.h>

namespace halvern::app::game_helper {

std::expected<TaskLanguage, std::string> parse_task_language(std::string_view text) {
    if (text == "ru") return TaskLanguage::Ru;
    if (text == "en") return TaskLanguage::En;
    return std::unexpected(fmt::format("the task language {} is not ru or en", text));
}

std::uint8_t run_game_helper_setup_action(const SetupAction&) { return 1; }

}  // namespace halvern::app::game_helper
