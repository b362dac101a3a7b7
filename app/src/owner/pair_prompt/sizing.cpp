#include "app/src/owner/pair_prompt/sizing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/src/ground/os_version/os_version.hpp"
#include "app/src/owner/pair_prompt/window.hpp"
#include "base/log/log.hpp"

namespace halvern::app::pair_prompt {

std::optional<std::uint32_t> report_height(double height) {
    if (!std::isfinite(height) || !(height > 0)) return std::nullopt;
    double up = std::clamp(std::ceil(height), static_cast<double>(kLeastHeight), static_cast<double>(kMostHeight));
    return static_cast<std::uint32_t>(up);
}

std::optional<double> page_text_scale_of(std::optional<double> ratio, double display_scale) {
    if (!ratio || !std::isfinite(*ratio) || !(*ratio > 0) || !std::isfinite(display_scale) || !(display_scale > 0)) {
        return std::nullopt;
    }
    double scale = std::round(*ratio / display_scale * 100.0) / 100.0;
    return std::clamp(scale, kLeastTextScale, kMostTextScale);
}

void on_pair_height_report(platform::shell::Window* window, PairPrompt& prompt, std::string_view request_id,
                           double height, const std::optional<std::string>& step, std::optional<double> ratio,
                           platform::registry::Hive& store) {
    // The page's height, read as CSS pixels.
    auto css = report_height(height);
    if (!css) {
        HLOG_DEBUG(kPromptTarget, "request window: height report ignored (not a height)", {"request_id", request_id},
                   {"height", height});
        return;
    }
    // The step the page is at.
    PromptStep reported_step = PromptStep::consent;
    if (step && *step == "role") {
        reported_step = PromptStep::role;
    } else if (step && *step != "consent") {
        HLOG_DEBUG(kPromptTarget, "request window: height report for a step this build does not know; ignored",
                   {"request_id", request_id}, {"step", *step});
        return;
    }
    // 4. the display scale, before the lock
    double display_scale = 0;
    std::optional<double> page_scale;
    base::Result<platform::shell::WindowGeometry> geometry =
        window ? window->geometry() : base::fail("no window sent the report");
    if (!geometry) {
        HLOG_DEBUG(kPromptTarget, fmt::format("request window: display scale unknown ({})", geometry.error().display()),
                   {"request_id", request_id});
    } else {
        display_scale = geometry->scale;
        page_scale = page_text_scale_of(ratio, display_scale);
    }
    // 5. Windows' text size, before the lock
    auto windows_size = read_text_scale_factor(store);
    // Only the prompt's own request moves its window.
    bool routed_here = false;
    {
        std::lock_guard lock(prompt.mutex);
        prompt.height_report = HeightReport{std::string(request_id), reported_step, *css};
        if (page_scale) prompt.page_text_scale = page_scale;
        routed_here = (reported_step == PromptStep::role) == prompt.at_role && prompt.current &&
                      prompt.current->request_id == request_id;
    }
    std::string windows_text = !windows_size   ? fmt::format("unread: {}", windows_size.error())
                               : *windows_size ? fmt::format("{}%", **windows_size)
                                               : std::string("100%");
    HLOG_DEBUG(kPromptTarget, "request window: the page reports its height", {"request_id", request_id},
               {"step", step_name(reported_step)}, {"reported", height}, {"height", *css}, {"ratio", ratio.value_or(0)},
               {"display_scale", display_scale}, {"text_scale", page_scale.value_or(0)},
               {"windows_text_size", windows_text}, {"routed_here", routed_here});
    // The page's scale against the system's text size.
    if (windows_size && page_scale) {
        double windows = *windows_size
                             ? std::clamp(static_cast<double>(**windows_size) / 100.0, kLeastTextScale, kMostTextScale)
                             : 1.0;
        if (std::abs(*page_scale - windows) > kScaleTolerance) {
            HLOG_WARN(kPromptTarget,
                      "request window: the page's text scale is not Windows' text size; placed at the page's, which is "
                      "what it is drawn at",
                      {"request_id", request_id}, {"page", *page_scale}, {"windows", windows});
        }
    }
    wake_pair_prompt(prompt, "fit");
}

void setup_pair_window(platform::shell::AppHandle& app, i18n::Locale locale, platform::VersionSystem& system) {
    auto* window = app.get_window(std::string(kPairWindow));
    if (!window) {
        HLOG_WARN(kPromptTarget, "no pairing prompt window to set up");
        return;
    }
    // The window's title in the UI language.
    const std::string title(pair_window_title(locale));
    if (auto titled = window->set_title(title); titled) {
        HLOG_DEBUG(kPromptTarget, "pairing prompt window titled", {"title", title});
    } else {
        HLOG_WARN(kPromptTarget, fmt::format("pairing prompt window title not set: {}", titled.error().display()));
    }
    // The system's build for the window's corners.
    auto build = start_failure::windows_build_number(system);
    if (!build) {
        HLOG_DEBUG(kPromptTarget, fmt::format("request window: Windows build unknown ({}); frame shadow kept", build.error()));
        return;
    }
    if (*build > kLastWindows10Build) {
        HLOG_DEBUG(kPromptTarget, "request window: Windows 11, frame shadow kept", {"build", *build});
        return;
    }
    if (auto off = window->set_frame_shadow(false); off) {
        HLOG_DEBUG(kPromptTarget, "request window: Windows 10, no frame shadow", {"build", *build});
    } else {
        HLOG_DEBUG(kPromptTarget, fmt::format("request window: shadow not turned off: {}", off.error().display()),
                   {"build", *build});
    }
}

}  // namespace halvern::app::pair_prompt
