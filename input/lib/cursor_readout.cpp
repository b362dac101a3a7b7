#include "input/lib/cursor_readout.hpp"

#include <fmt/format.h>

namespace halvern::input {

core::cursor_report::CursorShapeDescription describe_shape_facts(const CursorShapeFacts& facts) {
    core::cursor_report::CursorShapeDescription d;
    if (const auto* error = std::get_if<std::string>(&facts.shape)) {
        d.size = "unreadable: " + *error;
        d.hotspot.assign(1, '-');
        d.drawn_from_hotspot = d.kind = d.hotspot;
    } else {
        const auto& s = std::get<ShapeFacts>(facts.shape);
        d.size = fmt::format("{}x{}", s.width, s.height);
        d.hotspot = fmt::format("{},{}", s.hot_x, s.hot_y);
        d.drawn_from_hotspot = s.drawn_box ? fmt::format("x {:+}..{:+}, y {:+}..{:+}", s.drawn_box->left,
                                                         s.drawn_box->right, s.drawn_box->top, s.drawn_box->bottom)
                                           : std::string("nothing (transparent or unreadable)");
        d.kind = s.colour ? "colour" : "monochrome";
    }
    if (const auto* w = std::get_if<WindowUnderCursor>(&facts.window)) {
        d.window = core::cursor_report::ShapeWindow{w->handle, w->owner, w->window_class, w->awareness, w->window_dpi,
                                                    w->monitor_dpi};
    } else {
        d.window_unknown = std::get<std::string>(facts.window);
    }
    return d;
}

std::optional<core::cursor_report::CursorPoll> BackendCursorReadout::poll_cursor_report() {
    auto r = sync_.poll_cursor_report(clock_.now());
    if (!r) return std::nullopt;
    return core::cursor_report::CursorPoll{r->unshown, r->shape, r->x, r->y, r->screen_width, r->screen_height,
                                           r->showing};
}

std::optional<core::cursor_report::CursorShapeDescription> BackendCursorReadout::capture_cursor_shape(
    const core::cursor_report::CursorPoll& poll) {
    return describe_shape_facts(input::capture_cursor_shape(shapes_, processes_, poll.shape, poll.x, poll.y));
}

}  // namespace halvern::input
