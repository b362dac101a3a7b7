#pragma once
// The game's window among the top-level windows, whether a window is still
// the game's right before the helper acts on it, the window in front, and
// the waits that follow a focus request.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "game-helper/record/record.hpp"
#include "game-helper/supervisor/look_types.hpp"
#include "platform/helper_desktop.hpp"

namespace halvern::game_helper::windows {

// "the game's window closed before the try", "the window is another
// process's now (pid {}, the game's {})", "the window is not the game's any
// more".
[[nodiscard]] std::expected<WindowHandle, std::string> check_game_window(platform::HelperDesktop& desktop,
                                                                         std::uint32_t session_id, const Record& record,
                                                                         const GameWindow& window);

[[nodiscard]] FrontKind classify_front(platform::HelperDesktop& desktop, const std::vector<std::uint32_t>& game_pids);

struct ForegroundTry {
    bool call_ok = false;
    bool in_front = false;
};
// SetForegroundWindow once, then whether `pid` owns the front, at once and
// every 25 ms up to 150 ms.
[[nodiscard]] ForegroundTry set_foreground_and_wait(platform::HelperDesktop& desktop, WindowHandle hwnd,
                                                    std::uint32_t pid);

struct UiaNotTried {};
struct UiaDone {
    bool in_front = false;
};
struct UiaFailed {
    std::string text;
};
using UiaFocusResult = std::variant<UiaNotTried, UiaDone, UiaFailed>;
// UI Automation's SetFocus, then the same check up to 250 ms.
[[nodiscard]] UiaFocusResult uia_focus_and_wait(platform::HelperDesktop& desktop, WindowHandle hwnd,
                                                std::uint32_t game_pid);

// Before a further stage of a focus try: the signal (its text when it is
// not set, read afresh by `signal_off`) and the window in front.
[[nodiscard]] std::expected<void, std::string> check_front_unchanged(
    platform::HelperDesktop& desktop, WindowHandle expected,
    const std::function<std::optional<std::string>()>& signal_off);

[[nodiscard]] std::expected<platform::WindowRect, std::string> window_frame(platform::HelperDesktop& desktop,
                                                                            WindowHandle hwnd);
[[nodiscard]] std::expected<std::uint32_t, std::string> read_cloaked(platform::HelperDesktop& desktop,
                                                                     WindowHandle hwnd);

struct VisibleWindow {
    WindowHandle hwnd = 0;
    std::uint32_t pid = 0;
    bool operator==(const VisibleWindow&) const = default;
};
[[nodiscard]] std::vector<VisibleWindow> collect_visible_windows(platform::HelperDesktop& desktop,
                                                                 const std::vector<std::uint32_t>& pids);

// The game's window: the front one among several of the record's class,
// else the first enumerated; the other visible windows of its processes.
[[nodiscard]] GameWindowSearch find_game_window(platform::HelperDesktop& desktop, const Record& record,
                                                const std::vector<std::uint32_t>& game_pids, WindowHandle front);

}  // namespace halvern::game_helper::windows
