#pragma once
// Keeping the game's window in front and above: the focus try and its
// back-off, the raise over the windows that cover the game, and the undo
// of always-on-top.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game-helper/supervisor/supervisor.hpp"
#include "game-helper/windows/texts.hpp"
#include "platform/helper_desktop.hpp"

namespace halvern::game_helper {

enum class FocusWay : std::uint8_t { set_foreground = 0, key_and_set_foreground = 1, ui_automation = 2, not_in_front = 255 };
struct FocusOutcome {
    std::string text;
    FocusWay way = FocusWay::not_in_front;
};

[[nodiscard]] FocusOutcome bring_game_to_front(SupervisorState& state, std::uint32_t session_id, const Record& record,
                                               bool has_uia, const GameWindow& game_window);
void note_focus_left_alone(SupervisorState& state, std::optional<std::string> reason, HelperLog& log);
[[nodiscard]] std::string describe_window(WindowHandle hwnd);
// A key release that did not go in is sent again, one try a tick, before
// anything else the tick does.
void send_owed_key_release(SupervisorState& state, HelperLog& log);

struct WindowAbove {
    std::string exe;
    std::string class_name;
    WindowHandle hwnd = 0;
    std::int64_t overlap = 0;
    std::uint32_t pid = 0;
    bool topmost = false;
};
struct WindowsAbove {
    std::vector<WindowAbove> windows;
    std::optional<std::string> stopped_early;
    std::int64_t game_area = 0;
    bool game_topmost = false;
    bool own_topmost_over = false;
};

inline constexpr std::size_t kMostWindowsAbove = 1024;

[[nodiscard]] std::expected<WindowsAbove, std::string> windows_above_game(platform::HelperDesktop& desktop,
                                                                          WindowHandle game, std::uint32_t game_pid,
                                                                          const std::vector<std::uint32_t>& game_pids);
[[nodiscard]] std::string describe_windows_above(const WindowsAbove& above);
[[nodiscard]] std::expected<void, std::string> set_window_pos_checked(std::uint32_t session_id, const Record& record,
                                                                      const GameWindow& window,
                                                                      platform::Placement where,
                                                                      std::string_view label);
// The raise step, run by the focus step while the game is in front.
void raise_game_window(SupervisorState& state, const GameWindow& game_window,
                       const std::vector<std::uint32_t>& game_pids, std::uint32_t session_id, Instant now,
                       HelperLog& log);

}  // namespace halvern::game_helper
