#include "app/src/helper/game_helper/setup/helper_task.hpp"

#include <fmt/format.h>

#include "app/src/helper/game_helper/setup/install_files.hpp"
#include "i18n/native_texts.hpp"

namespace halvern::app::game_helper {

std::string helper_task_sddl(std::string_view sid) { return fmt::format("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;{})", sid); }

std::string helper_task_description(TaskLanguage language) {
    auto locale = language == TaskLanguage::Ru ? i18n::Locale::Ru : i18n::Locale::En;
    return std::string(i18n::native_text_table(i18n::NativeTextId::TaskGameHelper, locale));
}

platform::TaskDefinition helper_task_definition(std::string_view sid, ::halvern::game_helper::RunLevel level,
                                                const std::filesystem::path& dir, std::string description) {
    platform::TaskDefinition d;
    d.description = std::move(description);
    d.user_id = std::string(sid);
    d.logon_type = 3;
    d.run_level = level == ::halvern::game_helper::RunLevel::Highest ? 1 : 0;
    d.execution_time_limit = "PT0S";
    d.multiple_instances = 2;
    d.disallow_start_if_on_batteries = false;
    d.stop_if_going_on_batteries = false;
    d.start_when_available = true;
    d.priority = 5;
    d.restart_interval = "PT1M";
    d.restart_count = 3;
    d.trigger_user_id = std::string(sid);
    d.exec_path = (dir / kHelperFile).string();
    d.working_directory = dir.string();
    d.sddl = helper_task_sddl(sid);
    return d;
}

}  // namespace halvern::app::game_helper
