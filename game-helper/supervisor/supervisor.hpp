#pragma once
// The supervisor's pass: the tick, which decides what is done for the game
// on this pass, and the step around it, which works out whether the viewer
// is told that the game is starting.

#include <string>
#include <string_view>
#include <utility>

#include "base/time.hpp"
#include "game-helper/record/log_file.hpp"
#include "game-helper/supervisor/allow_reading.hpp"
#include "game-helper/supervisor/helper_context.hpp"
#include "game-helper/supervisor/supervisor_state.hpp"

namespace halvern::game_helper {

// The fixed spans of the supervisor.
inline constexpr Duration kRelaunchSpacing = std::chrono::seconds(30);   // between two launches
inline constexpr Duration kHandoverWait = std::chrono::seconds(30);      // for a loader's game process
inline constexpr Duration kHungAfter = std::chrono::seconds(30);         // a window gone, then closed
inline constexpr Duration kTerminateAfter = std::chrono::seconds(10);    // WM_CLOSE, then TerminateProcess
inline constexpr Duration kNormalRun = std::chrono::seconds(60);         // a run that is no failed start
inline constexpr std::uint32_t kGiveUpAfter = 3;                         // failed starts in a row

// Once per pass of the main loop, after the signal's read.
void supervisor_step(SupervisorState& state, Instant now, AllowReading reading, HelperContext& context,
                     HelperLog& log);
// The tick; only `supervisor_step` calls it.
void supervisor_tick(SupervisorState& state, Instant now, AllowReading reading, HelperContext& context,
                     HelperLog& log);

// Publishes a state kind and its reason; `state_since` moves only when the
// kind changes, and any change raises `dirty`.
void set_state(SupervisorState& state, Instant now, StateKind kind, std::string_view reason, HelperLog& log);

// What becomes of the helper's launch if the game counts as gone at
// `went_at`: whether that gives up, and the text saying so.
[[nodiscard]] std::pair<bool, std::string> relaunch_outlook(const SupervisorState& state, Instant now,
                                                            Instant went_at);
// When the game would be launched again once it is gone.
[[nodiscard]] std::string describe_next_launch(std::optional<Instant> last_launch_at, Instant now, Instant went_at,
                                               std::uint32_t failed_starts);

// The pause after `n` (> 0) failed starts in a row: 30 s doubling, at
// most 300 s.
[[nodiscard]] Duration pause_after_failed_starts(std::uint32_t n);
// When the next launch is due: 30 s after the last one, and after failed
// starts not before the pause from when the game went.
[[nodiscard]] Instant next_launch_due(Instant last_launch_at, std::optional<Instant> gone_at,
                                      std::uint32_t failed_starts);

// "{:.1} s" and "{:.1} min" of a duration (a negative one is 0).
[[nodiscard]] std::string format_secs(Duration d);
[[nodiscard]] std::string format_minutes(Duration d);
// "[1, 2, 3]".
[[nodiscard]] std::string pid_list_text(const std::vector<std::uint32_t>& pids);
// "no visible window of theirs", or "what they show: {}" with each window
// "window {} of pid {} (class {}, title {})".
[[nodiscard]] std::string describe_game_windows(const std::vector<OtherWindow>& windows);
// The span from `from` to `to`, 0 when `from` is later.
[[nodiscard]] Duration span(Instant from, Instant to);

}  // namespace halvern::game_helper
