#pragma once
// The first stage of closing a hung game: confirm every process as the
// game's in this session, note integrity levels once a process, and send
// WM_CLOSE to the visible windows of the confirmed ones.

#include "game-helper/supervisor/supervisor.hpp"

namespace halvern::game_helper {

inline constexpr Duration kTerminateWait = std::chrono::milliseconds(500);

void close_hung_game(SupervisorState& state, Instant now, const TickSnapshot& look, HelperContext& context,
                     HelperLog& log);

}  // namespace halvern::game_helper
