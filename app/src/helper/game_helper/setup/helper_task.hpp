#pragma once
// The helper's scheduled task as the set-up registers it: started at the
// owner's logon in their session, at normal priority, never ended for
// running long, restarted after a failure, one instance at a time.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/src/helper/game_helper/setup/action.hpp"
#include "game-helper/record/record.hpp"
#include "platform/task_scheduler.hpp"

namespace halvern::app::game_helper {

// "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;{sid})".
[[nodiscard]] std::string helper_task_sddl(std::string_view sid);
// The native table's `task.gameHelper.native` in the set-up's language.
[[nodiscard]] std::string helper_task_description(TaskLanguage language);

[[nodiscard]] platform::TaskDefinition helper_task_definition(std::string_view sid, ::halvern::game_helper::RunLevel level,
                                                              const std::filesystem::path& dir, std::string description);

}  // namespace halvern::app::game_helper
