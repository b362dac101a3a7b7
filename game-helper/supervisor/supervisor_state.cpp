/*
 * Words the exit of a started process for messages and builds the state the main loop starts with.
 */
#include "game-helper/supervisor/supervisor_state.hpp"

#include <fmt/format.h>

#include "base/overload.hpp"

namespace halvern::game_helper {

std::string launch_exit_text(const LaunchExit& exit) {
    return std::visit(base::Overload{
                          [](const ExitNotSeenYet&) { return std::string("its exit not seen yet"); },
                          [](const Exited& e) {
                              // Crash codes have the top bit set, so the cast prints them
                              // negative: 0xC0000005 reads as -1073741819.
                              return fmt::format("exited with code {}", static_cast<std::int32_t>(e.code));
                          },
                          [](const ExitedCodeUnknown&) { return std::string("exited, its exit code unknown"); },
                      },
                      exit);
}

SupervisorState new_supervisor_state(Record record, Instant now) {
    SupervisorState state;
    state.record = std::move(record);
    state.state = StateKind::Idle;
    state.reason = "started; the app's signal not read yet";
    // `set_state` measures from this time, so the first change of kind logs the time since
    // start-up.
    state.state_since = now;
    state.summary_at = now;
    state.dirty = true;
    return state;
}

}  // namespace halvern::game_helper
