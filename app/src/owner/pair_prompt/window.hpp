#pragma once
// The request window ("pair-request") as the prompt moves it: hidden when
// its request is resolved; placed in the corner of the primary monitor's
// work area that the taskbar's side gives, sized to its page's height and
// the text size, with its size read back (at most two settings); shown
// without taking the focus and re-titled when it lost its title; and put
// at the top of the windows kept above, by a raise posted to the main
// thread (at most one waiting). A raise never shows a window that is
// hidden: the owner may have closed it, or a resolve hidden it, since the
// raise was posted.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "i18n/native_texts.hpp"
#include "platform/registry.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::pair_prompt {

inline constexpr std::string_view kPairWindow = "pair-request";
inline constexpr std::uint32_t kWindowWidthCss = 380;
inline constexpr std::uint32_t kInsetCss = 12;
inline constexpr double kLeastTextScale = 1.0;
inline constexpr double kMostTextScale = 2.25;
inline constexpr std::int64_t kShownBeforeReportMs = 1500;
inline constexpr std::string_view kAccessibilityKey = "Software\\Microsoft\\Accessibility";

// "Access request" / "Запрос на доступ".
[[nodiscard]] std::string_view pair_window_title(i18n::Locale locale);

// Windows' text size: "TextScaleFactor" in percent, none when the key or
// the value does not exist, else the error text ("Accessibility key: {}",
// "TextScaleFactor: {}").
[[nodiscard]] std::expected<std::optional<std::uint32_t>, std::string> read_text_scale_factor(
    platform::registry::Hive& store = platform::registry::system_user_hive());

// Where and how large the window stands, in physical pixels.
struct Placement {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::uint32_t width_px = 0;
    std::uint32_t height_px = 0;
    std::uint32_t inset_px = 0;
    std::string_view taskbar;  // "bottom", "top", "left", "right" or "none"
};
[[nodiscard]] Placement placement_for(const platform::shell::MonitorInfo& monitor, std::uint32_t height_css,
                                      double text_scale);

// What the prompt pass hands over for one placement.
struct PlaceOrder {
    std::string request_id;
    std::uint32_t height_css = 0;
    bool fitted = false;
    std::optional<double> page_text_scale;
    i18n::Locale locale = i18n::Locale::En;
    bool first_show = false;
};

// On the main thread. Each logs its outcome.
void hide_pair_window(platform::shell::AppHandle& app, std::string_view request_id, std::string_view why);
// The size placed, or the placement's failure text (none: there is no window).
[[nodiscard]] std::optional<std::expected<Placement, std::string>> place_pair_window(
    platform::shell::AppHandle& app, const PlaceOrder& order,
    platform::registry::Hive& store = platform::registry::system_user_hive());
// Whether it showed; the raise follows a show at once.
[[nodiscard]] bool show_pair_window(platform::shell::AppHandle& app, const PlaceOrder& order,
                                    const std::optional<Placement>& placed);

// The raise's process-wide marks: one waiting at most, and the outcome
// logged last (0 none, 1 raised, 2 not raised, 3 handle not read, 4 gone,
// 5 hidden).
struct RaiseMarks {
    std::atomic<bool> waiting{false};
    std::atomic<std::uint8_t> last_logged{0};
};
[[nodiscard]] RaiseMarks& process_raise_marks();
// Posts one raise to the main thread unless one waits already.
void raise_pair_window(platform::shell::AppHandle& app, std::string_view request_id,
                       RaiseMarks& marks = process_raise_marks());
// The raise itself, on the main thread.
void keep_pair_window_on_top(platform::shell::AppHandle& app, std::string_view request_id,
                             RaiseMarks& marks = process_raise_marks());

}  // namespace halvern::app::pair_prompt
