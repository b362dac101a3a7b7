#pragma once
// Whether the main window is really on screen for the owner to see, and
// how much of it other programs' windows leave uncovered: the driver toast
// is held back while at least half of it shows.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/shell/shell.hpp"
#include "platform/window_extras.hpp"
#include "platform/windows.hpp"

namespace halvern::app::driver_hint {

inline constexpr std::string_view kTarget = "halvern_app_lib::driver_hint";
inline constexpr std::size_t kMostWalked = 2048;

// On screen with 50 to 100 % uncovered, or not, with why.
struct MainWindowPresence {
    bool on_screen = false;
    std::uint32_t visible_pct = 0;
    std::string_view why;  // one of the fixed texts; empty on screen
    [[nodiscard]] static MainWindowPresence not_on_screen(std::string_view why) { return {false, 0, why}; }
};

// The desktop the probe reads, and this process's id (its windows are skipped).
struct ProbeDesk {
    platform::WindowSystem* windows = nullptr;
    platform::WindowExtras* extras = nullptr;
    std::uint32_t own_pid = 0;
};

// The window's frame, else its plain rectangle; none when neither reads.
[[nodiscard]] std::optional<platform::WindowRect> window_bounds(platform::WindowSystem& windows, platform::WindowId w);

// From the desktop's geometry alone.
[[nodiscard]] MainWindowPresence main_window_uncovered_share(platform::WindowId main, const ProbeDesk& desk);

// On the main thread: the shell's window "main", then its geometry. `desk`
// gives the desktop to read (none: the bounds cannot be read).
[[nodiscard]] MainWindowPresence main_window_on_screen(platform::shell::AppHandle& app,
                                                       const std::function<std::optional<ProbeDesk>()>& desk);

}  // namespace halvern::app::driver_hint
