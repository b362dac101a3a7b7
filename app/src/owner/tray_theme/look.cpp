#include "app/src/owner/tray_theme/look.hpp"

#include <fmt/format.h>

#include <cmath>

#include "app/src/ground/shell_config/window_icon.hpp"
#include "base/log/log.hpp"

namespace halvern::app::tray_theme {

std::string look_text(const TrayLook& look) {
    return fmt::format("{}, {} taskbar, {} px", look.live ? "live" : "idle", look.light ? "light" : "dark", look.px);
}

std::uint32_t icon_size_for_scale(double scale) {
    double x = std::isfinite(scale) && scale > 0 ? 16.0 * scale : 16.0;
    if (x <= 16.5) return 16;
    if (x <= 20.5) return 20;
    if (x <= 24.5) return 24;
    return 32;
}

base::Result<platform::shell::IconImage> tray_icon_image(const TrayLook& look) {
    auto png = tray_icon_png(look);
    if (png.empty()) return base::fail(fmt::format("no built-in image for the {} icon", look_text(look)));
    return shell_config::decode_window_icon(png);
}

platform::registry::KeyResult<std::optional<std::uint32_t>> read_light_taskbar(platform::registry::Hive& store) {
    return platform::registry::read_dword(store, kPersonalizeKey, "SystemUsesLightTheme");
}

base::Result<double> primary_monitor_scale(platform::shell::AppHandle& app) {
    auto* main = app.get_window("main");
    if (!main) return base::fail("no window to ask for the primary monitor");
    auto monitor = main->primary_monitor();
    if (!monitor) return std::unexpected(monitor.error());
    if (!*monitor) return base::fail("no primary monitor reported");
    return (*monitor)->scale;
}

TrayLook choose_initial_tray_icon(platform::shell::AppHandle& app, platform::registry::Hive& store) {
    TrayLook look;
    std::optional<std::uint32_t> theme;
    if (auto read = read_light_taskbar(store)) {
        theme = *read;
        look.light = theme && *theme != 0;
    } else {
        HLOG_WARN(kTarget, fmt::format("taskbar theme not read: {}; the tray starts with the dark-taskbar icon",
                                       read.error().text));
    }
    double scale = 1.0;
    if (auto read = primary_monitor_scale(app)) {
        scale = *read;
    } else {
        HLOG_WARN(kTarget,
                  fmt::format("display scale not read: {}; the tray starts with the 100 % icon", read.error().display()));
    }
    look.px = icon_size_for_scale(scale);
    HLOG_DEBUG(kTarget, "tray icon chosen",
               {"system_uses_light_theme", theme ? std::to_string(*theme) : std::string("none")}, {"scale", scale},
               {"icon", look_text(look)});
    return look;
}

}  // namespace halvern::app::tray_theme
