#pragma once
// `get_game_only`, `set_game_only`, `set_game_only_for_guests` and
// `set_game_window` on the window's dispatcher.

namespace halvern::base::rt {
class BlockingPool;
}
namespace halvern::app::commands {
class Dispatcher;
}

namespace halvern::app::game_only {

void register_game_only_commands(commands::Dispatcher& dispatcher, base::rt::BlockingPool& pool);

}  // namespace halvern::app::game_only
