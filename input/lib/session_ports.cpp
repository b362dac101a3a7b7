/*
 * Turns the session side's window facts into the backend's game target.
 */
#include "input/lib/session_ports.hpp"

namespace halvern::input {

std::optional<GameTarget> game_target_of(const std::optional<capture::GameWindowFacts>& facts,
                                         platform::ProcessQuery& processes) {
    if (!facts) return std::nullopt;
    // Window 0 counts as not shown even when the state says `shown`, so no process is looked up
    // for it.
    if (facts->state != capture::GameWindowState::shown || facts->window == 0) return GameNotShown{facts->state};
    GameShown shown;
    if (facts->client_known) shown.client = facts->client;
    shown.window = facts->window;
    shown.pid = processes.window_process_id(facts->window);
    return shown;
}

}  // namespace halvern::input
