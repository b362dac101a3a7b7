#pragma once
// Fitting the main window: at its first show it is sized for the desktop's
// text size (the page keeps the CSS px of 100 %), and whenever it does not
// fit its monitor's work area it is made shorter (never below its least
// height) and centred. All of it runs on the main thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/window/window_fit/ratio_command.hpp"
#include "base/error.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::window_fit {

// A rectangle in physical pixels; logged as "Rect { x: …, y: …, width: …, height: … }".
struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
[[nodiscard]] std::string debug_text(const Rect& r);

// Where the main window is, in physical pixels.
struct Placed {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t outer_width = 0;
    std::uint32_t outer_height = 0;
    std::uint32_t inner_width = 0;
    std::uint32_t inner_height = 0;
};
[[nodiscard]] std::string debug_text(const Placed& p);
[[nodiscard]] std::string debug_text(const std::optional<Placed>& p);

struct Monitor {
    std::optional<std::string> name;
    Rect work;
    double scale = 1.0;
};

// The invisible side border and the visible frame above and below.
[[nodiscard]] std::int64_t side_border(const Placed& p);
[[nodiscard]] std::int64_t frame_height(const Placed& p);

struct TextScaleSizes {
    double min_width = 0, min_height = 0, width = 0, height = 0;
    bool capped = false;  // a height was cut to the room
};
[[nodiscard]] TextScaleSizes text_scale_sizes(double scale, const Monitor& monitor, const Placed& placed);

// The text scale from a reading of the desktop's text size (1.0 when it is
// absent or unread; the failure logged).
[[nodiscard]] double text_scale_of(const base::Result<std::optional<std::uint32_t>>& reading);
// "125%", "100%" when absent, or "unread: " and the error.
[[nodiscard]] std::string windows_text_size_label(const base::Result<std::optional<std::uint32_t>>& reading);

[[nodiscard]] std::optional<Monitor> main_window_monitor(const platform::shell::Window& window);
[[nodiscard]] std::optional<Placed> read_main_window_place(const platform::shell::Window& window);
void size_for_text_scale(platform::shell::Window& window, const TextScaleSizes& sizes, bool set_size);
void fit_main_window(platform::shell::Window& window, const Monitor& monitor, const Placed& placed,
                     double least_inner_height, std::string_view when);
// Once, by the set-up hook: the fit of "first show"; the applied text scale
// goes into `MainWindowText` when it is managed.
void fit_main_window_at_start(platform::shell::AppHandle& app, const TextSizeReader& read_text_size);

}  // namespace halvern::app::window_fit
