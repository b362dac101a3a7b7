#include "app/src/window/game_only/settings/settings_view.hpp"

#include <fmt/format.h>

#include <mutex>

#include "app/src/helper/game_helper/task.hpp"
#include "base/log/log.hpp"

namespace halvern::app::game_only {

game_helper::GameOnlyView load_game_only_view(game_helper::GameHelperHandle& helper) {
    static constexpr const char* why = "Settings opened";
    if (std::unique_lock change(helper.installation_change_lock, std::try_to_lock); change.owns_lock()) {
        game_helper::read_helper_task(helper, why);
    } else {
        HLOG_DEBUG(game_helper::kTarget,
                   fmt::format("game helper: installation not read again ({}): a change is running; the window gets "
                               "the state as last read",
                               why));
    }
    return game_helper::game_only_view(helper);
}

}  // namespace halvern::app::game_only
