#pragma once
// What Settings reads when it is shown: the installation read again unless
// one of the owner's changes to the helper is running (then the view is
// the state as last read, so that Settings opens at once), then the view.

#include "app/src/helper/game_helper/view.hpp"

namespace halvern::app::game_only {

[[nodiscard]] game_helper::GameOnlyView load_game_only_view(game_helper::GameHelperHandle& helper);

}  // namespace halvern::app::game_only
