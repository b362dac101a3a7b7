/*
 * Answers the page's pixel ratio reports and sets a new least size on the main window when the
 * text scale has changed. A report has to come from the main window, find its geometry, lead to a
 * known scale and differ from the scale applied before; otherwise it ends with a null answer and
 * the window stays as it is. The scale in MainWindowText links the reports with one another and
 * with the fit at start, so it is compared and replaced under its mutex. Only a larger scale goes
 * on to fit_main_window.
 */
#include "app/src/window/window_fit/ratio_command.hpp"

#include <fmt/format.h>

#include <cmath>

#include "app/src/ground/window_state/window_state.hpp"
#include "app/src/window/window_fit/fit.hpp"
#include "app/src/window/window_fit/log_target.hpp"
#include "app/src/window/window_fit/text_scale.hpp"
#include "base/log/log.hpp"

namespace halvern::app::window_fit {

using commands::Answer;
using commands::CallInputs;

// The handler keeps its own copy of the reader and calls it for each report that gets past the
// geometry check. The reader must not be empty, as calling an empty std::function throws.
void register_ratio_command(commands::Dispatcher& d, TextSizeReader read_text_size) {
    d.plain("main_window_ratio", [read_text_size](CallInputs& in) -> Answer {
        HLV_TRY(window_label, in.webview_window());
        HLV_TRY(text, in.state<desktop::MainWindowText>("text"));
        HLV_TRY(ratio, in.number("ratio"));
        // Only the main window's report counts.
        if (window_label != "main") {
            HLOG_DEBUG(kTarget, "pixel ratio report from another window; ignored", {"window", window_label},
                       {"ratio", ratio});
            return commands::null_answer();
        }
        auto* app = in.app();
        auto* window = app ? app->get_window("main") : nullptr;
        // A missing app or window is turned into a failed geometry, so the one check below covers
        // these cases too. Past that check the window pointer is known not to be null.
        auto geometry = window ? window->geometry() : base::Result<platform::shell::WindowGeometry>(
                                                          base::fail("there is no main window"));
        if (!geometry) {
            HLOG_DEBUG(kTarget, fmt::format("main window: display scale unknown ({}); ratio ignored",
                                            geometry.error().display()),
                       {"ratio", ratio});
            return commands::null_answer();
        }
        // The system's text size.
        auto read = read_text_size();
        // Keeps a failed reading apart from an absent text size: both leave the value empty, but
        // only the failure sets the first field.
        TextSizeRead windows{!read.has_value(), read ? *read : std::nullopt};
        Target target = target_scale(ratio, geometry->scale, windows);
        if (!target.scale) {
            HLOG_DEBUG(kTarget, "main window: neither Windows' text size nor the page's is known; nothing changes",
                       {"ratio", ratio}, {"display_scale", geometry->scale});
            return commands::null_answer();
        }
        std::string size_text = read ? fmt::format("{}%", read->value_or(100)) : "unread: " + read.error().display();
        // The ratio kept, and the one before.
        double was = 0;
        {
            // Comparing and replacing under one lock means that two reports of the same new scale
            // cannot both count as a change. The lock is released before any call that changes the
            // window.
            std::lock_guard lock(text->mutex);
            HLOG_DEBUG(kTarget, "main window: the page reports its pixel ratio", {"ratio", ratio},
                       {"display_scale", geometry->scale}, {"page_text_scale", target.page},
                       {"windows_text_size", size_text}, {"differs", target.differs}, {"applied", text->sized_for});
            // Can warn once at most, for the first report that gets this far; reports that ended
            // earlier do not use up the chance.
            if (!text->first_report_seen && target.differs) {
                HLOG_WARN(kTarget, "main window: the page's text scale is not Windows' text size; sized by Windows'",
                          {"page", target.page}, {"windows", *target.scale}, {"ratio", ratio},
                          {"display_scale", geometry->scale});
            }
            text->first_report_seen = true;
            // Less than half a percent is no change: with 1.25 applied, 1.252 ends here, while
            // 1.26 goes on.
            if (std::abs(*target.scale - text->sized_for) < 0.005) return commands::null_answer();
            was = text->sized_for;
            text->sized_for = *target.scale;
        }
        // The room on the monitor, and the fit.
        Room room = room_on_monitor(Place{geometry->work_width, geometry->work_height, geometry->monitor_scale,
                                          geometry->outer_width, geometry->outer_height, geometry->inner_width,
                                          geometry->inner_height});
        Sizes sizes = sizes_for(*target.scale, room);
        if (auto set = window->set_min_size(static_cast<int>(sizes.least.width), static_cast<int>(sizes.least.height));
            !set) {
            HLOG_WARN(kTarget, fmt::format("main window: least size not set for the text size: {}", set.error().display()),
                      {"min_width", sizes.least.width}, {"min_height", sizes.least.height});
        }
        HLOG_INFO(kTarget, "main window: Windows' text size changed; least size set for it (the size stays the owner's)",
                  {"was", was}, {"text_scale", *target.scale}, {"min_width", sizes.least.width},
                  {"min_height", sizes.least.height});
        // 9. grown: kept inside the work area
        if (*target.scale > was) {
            auto monitor = main_window_monitor(*window);
            auto placed = monitor ? read_main_window_place(*window) : std::nullopt;
            if (placed) {
                fit_main_window(*window, *monitor, *placed, static_cast<double>(sizes.least.height),
                                "after the text size went up");
            }
        }
        return commands::null_answer();
    });
}

}  // namespace halvern::app::window_fit
