#include "app/src/game_helper/refresh.hpp"

namespace halvern::app::game_helper {

// The judgement, the offer and the Allow signal come with the helper's set-up
// and commands; until then the handle's signal stays "not decided yet" and
// off, which is what the helper reads as "do nothing".
void refresh_game_helper(GameHelperHandle&, const std::string&) {}

}  // namespace halvern::app::game_helper
