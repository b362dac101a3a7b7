#pragma once
// The tray icon's look: idle or live (someone is in control), for a light
// or a dark taskbar, at the size that suits the primary display's scale;
// one of sixteen built-in images. The taskbar's theme is the registry's
// "SystemUsesLightTheme" of the current user.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "platform/registry.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::tray_theme {

inline constexpr std::string_view kTarget = "halvern_app_lib::tray_theme";
inline constexpr std::string_view kTrayId = "halvern-tray";
inline constexpr std::string_view kPersonalizeKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

struct TrayLook {
    std::uint32_t px = 16;  // 16, 20, 24 or 32
    bool light = false;     // a light taskbar
    bool live = false;      // someone is in control
    friend bool operator==(const TrayLook&, const TrayLook&) = default;
};
// "live, light taskbar, 20 px".
[[nodiscard]] std::string look_text(const TrayLook& look);

// The icon's edge for a display scale (1.0 at 100 %): 16 up to 16.5 px of
// 16 × scale, 20 up to 20.5, 24 up to 24.5, else 32; a scale that is not a
// positive finite number counts as 1.
[[nodiscard]] std::uint32_t icon_size_for_scale(double scale);

// The look's built-in PNG (a size other than 16, 20 or 24 takes the 32's).
[[nodiscard]] std::span<const unsigned char> tray_icon_png(const TrayLook& look);
// The look's image decoded, or the decoder's error.
[[nodiscard]] base::Result<platform::shell::IconImage> tray_icon_image(const TrayLook& look);

// "SystemUsesLightTheme": none when the key or the value is missing; a
// DWORD of another size is an invalid-data error (13), another type a
// bad-file-type error (222).
[[nodiscard]] platform::registry::KeyResult<std::optional<std::uint32_t>> read_light_taskbar(platform::registry::Hive& store);

// The primary monitor's scale, asked of the main window (main thread).
[[nodiscard]] base::Result<double> primary_monitor_scale(platform::shell::AppHandle& app);

// The first look (main thread, before the tray is made): the theme and the
// scale as they read, dark and 100 % where they do not; never live.
[[nodiscard]] TrayLook choose_initial_tray_icon(platform::shell::AppHandle& app, platform::registry::Hive& store);

}  // namespace halvern::app::tray_theme
