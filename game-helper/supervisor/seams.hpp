#pragma once
// The operations the tick calls on the desktop and the game: the look's
// reads of processes and windows, and the actions that follow and focus the
// game. Each is a free function; `TickSeams` holds them so that a test can
// put a scripted one in place of any of them.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "game-helper/record/log_file.hpp"
#include "game-helper/record/record.hpp"
#include "game-helper/supervisor/look_types.hpp"

namespace halvern::game_helper {

struct SupervisorState;
struct TickSnapshot;
struct HelperContext;

// --- The look at processes and windows.

// A process's Windows session; the error carries E_ACCESSDENIED when the
// process may not be asked.
[[nodiscard]] std::expected<std::uint32_t, WindowsError> process_session_id(std::uint32_t pid);
// A process's image path; the error carries its HRESULT.
[[nodiscard]] std::expected<std::string, WindowsError> process_image_path(std::uint32_t pid);
// Whether two exe paths name the same file: trimmed, "/" as "\", lower case.
[[nodiscard]] bool same_exe_path(std::string_view a, std::string_view b);
// The window in front, 0 for none.
[[nodiscard]] WindowHandle foreground_window();
// One enumeration of the top-level windows for the game's window; the error
// is the failed enumeration's.
[[nodiscard]] std::expected<GameWindowSearch, WindowsError> find_game_window(
    const Record& record, const std::vector<std::uint32_t>& game_pids, WindowHandle front);
// The process that owns a window, and whether the window is minimized.
[[nodiscard]] GameWindow window_owner(WindowHandle hwnd);
// A window's title, at most 512 characters.
[[nodiscard]] std::string window_title(WindowHandle hwnd);
// The window in front as the focus step sees it.
[[nodiscard]] FrontKind classify_front(const std::vector<std::uint32_t>& game_pids);

// --- The actions of the tick.

// Follows the helper's launch through the look and decides how it ended.
void follow_game_lifetime(SupervisorState& state, base::Instant now, bool game_runs, const TickSnapshot& look,
                          HelperLog& log);
// The window-minute rule for the failed-launch mark.
void note_window_up(SupervisorState& state, base::Instant now, const TickSnapshot& look, HelperLog& log);
// Launches the game for the reason `why`.
void launch_game(SupervisorState& state, base::Instant now, std::string_view why, HelperContext& context,
                 HelperLog& log);
// The lost window watch and the hung closing's follow-up, while the game
// is maybe running.
void watch_lost_window(SupervisorState& state, base::Instant now, const TickSnapshot& look, HelperContext& context,
                       HelperLog& log);
// The focus step, with the release of always-on-top and the raise step.
void run_focus_step(SupervisorState& state, base::Instant now, const TickSnapshot& look, HelperContext& context,
                    HelperLog& log);
// Undoes the always-on-top mark if there is one.
void place_below_front(SupervisorState& state, base::Instant now, std::string_view reason,
                       std::uint32_t session_id, HelperLog& log);
// Sends the release of a key whose release did not go in, one try a tick.
void send_owed_key_release(SupervisorState& state, HelperLog& log);
// The end of a tick in which a re-read found the signal off.
void stand_down_signal_off(SupervisorState& state, base::Instant now, std::uint32_t session_id, HelperLog& log);

struct TickSeams {
    std::function<std::expected<std::uint32_t, WindowsError>(std::uint32_t)> process_session_id =
        game_helper::process_session_id;
    std::function<std::expected<std::string, WindowsError>(std::uint32_t)> process_image_path =
        game_helper::process_image_path;
    std::function<bool(std::string_view, std::string_view)> same_exe_path = game_helper::same_exe_path;
    std::function<WindowHandle()> foreground_window = game_helper::foreground_window;
    std::function<std::expected<GameWindowSearch, WindowsError>(const Record&, const std::vector<std::uint32_t>&,
                                                                WindowHandle)>
        find_game_window = game_helper::find_game_window;
    std::function<GameWindow(WindowHandle)> window_owner = game_helper::window_owner;
    std::function<std::string(WindowHandle)> window_title = game_helper::window_title;
    std::function<FrontKind(const std::vector<std::uint32_t>&)> classify_front = game_helper::classify_front;

    std::function<void(SupervisorState&, base::Instant, bool, const TickSnapshot&, HelperLog&)>
        follow_game_lifetime = game_helper::follow_game_lifetime;
    std::function<void(SupervisorState&, base::Instant, const TickSnapshot&, HelperLog&)> note_window_up =
        game_helper::note_window_up;
    std::function<void(SupervisorState&, base::Instant, std::string_view, HelperContext&, HelperLog&)> launch_game =
        game_helper::launch_game;
    std::function<void(SupervisorState&, base::Instant, const TickSnapshot&, HelperContext&, HelperLog&)>
        watch_lost_window = game_helper::watch_lost_window;
    std::function<void(SupervisorState&, base::Instant, const TickSnapshot&, HelperContext&, HelperLog&)>
        run_focus_step = game_helper::run_focus_step;
    std::function<void(SupervisorState&, base::Instant, std::string_view, std::uint32_t, HelperLog&)>
        place_below_front = game_helper::place_below_front;
    std::function<void(SupervisorState&, base::Instant, std::uint32_t, HelperLog&)> stand_down_signal_off =
        game_helper::stand_down_signal_off;
    std::function<void(SupervisorState&, HelperLog&)> send_owed_key_release = game_helper::send_owed_key_release;
};

}  // namespace halvern::game_helper
