#pragma once
// The request window's own side: its set-up at start (its title in the UI
// language, no frame shadow where Windows 10 would draw one), and its
// page's height reports ("fit_pair_window"), which become the height and
// the page's text scale the prompt sizes the window by.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/owner/pair_prompt/prompt.hpp"
#include "i18n/native_texts.hpp"
#include "platform/os_version.hpp"
#include "platform/registry.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::pair_prompt {

inline constexpr std::uint32_t kLeastHeight = 96;
inline constexpr std::uint32_t kMostHeight = 432;
inline constexpr double kScaleTolerance = 0.02;
inline constexpr std::uint32_t kLastWindows10Build = 21999;

// A report's height in whole CSS px, held to 96-432 before it is
// converted; none when it is not a finite number above zero.
[[nodiscard]] std::optional<std::uint32_t> report_height(double height);
// The page's text scale from its device pixel ratio and the window's
// display scale, to two decimals and held to 1.0-2.25.
[[nodiscard]] std::optional<double> page_text_scale_of(std::optional<double> ratio, double display_scale);

// The calling window (null: unknown) reports its page's height.
void on_pair_height_report(platform::shell::Window* window, PairPrompt& prompt, std::string_view request_id,
                           double height, const std::optional<std::string>& step, std::optional<double> ratio,
                           platform::registry::Hive& store = platform::registry::system_user_hive());

// Once, on the main thread.
void setup_pair_window(platform::shell::AppHandle& app, i18n::Locale locale,
                       platform::VersionSystem& system = platform::linux_version_system());

}  // namespace halvern::app::pair_prompt
