#pragma once
// The game's launch and what became of it: the start, the failed starts in
// a row and the give-up with its mark, and the pieces the hung closing's
// follow-up shares.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "game-helper/supervisor/supervisor.hpp"

namespace halvern::game_helper {

struct LaunchStarted {
    std::uint32_t pid = 0;
};
struct LaunchElevationRequired {};
struct LaunchFailed {
    std::string text;
};
using LaunchOutcome = std::variant<LaunchStarted, LaunchElevationRequired, LaunchFailed>;

// Starts the launch exe in its own folder, with no arguments and the null
// device on its standard streams; the new process becomes the context's
// child.
[[nodiscard]] LaunchOutcome spawn_launch_exe(const std::string& exe, HelperContext& context);
// Reaps the dropped children that have ended (and forgets any that can no
// longer be asked); the ones still running are kept for a later tick.
void reap_dropped_children(HelperContext& context);
[[nodiscard]] HelperLaunch new_helper_launch(Instant now, std::uint32_t pid);
void count_failed_start(SupervisorState& state, Instant now, std::string_view text, HelperLog& log);
void set_failed_launch_mark(SupervisorState& state, Instant now, std::string_view reason, HelperLog& log);

[[nodiscard]] bool look_has_pid(const TickSnapshot& look, std::uint32_t pid);
[[nodiscard]] std::vector<ProcessIdentity> game_process_entries(const std::vector<ProcessIdentity>& entries,
                                                                const TickSnapshot& look);

}  // namespace halvern::game_helper
