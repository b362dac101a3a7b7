/*
 * Places, shows, raises and hides the window that asks for consent, and puts what happened into
 * log lines keyed by the request. Placement turns a monitor's work area and a text scale into a
 * physical rectangle near the taskbar, then applies it and reads the size back; the result can be
 * handed to the show, which compares it with the real size. Raising is split in two: one function
 * posts at most one task to the main thread, and the other does the work there. Both share a pair
 * of marks, one for a raise waiting and one for the outcome last logged.
 */
#include "app/src/owner/pair_prompt/window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/src/owner/pair_prompt/prompt.hpp"
#include "base/log/log.hpp"

namespace halvern::app::pair_prompt {

namespace {

namespace reg = platform::registry;
using platform::shell::MonitorInfo;
using platform::shell::Window;

// Rounded half away from zero, at least 1, at most 2^32 - 1.
std::uint32_t pixels(double v) {
    double r = std::round(v);
    // Written as a negation so that NaN, which fails every comparison, also ends up as 1.
    if (!(r >= 1)) return 1;
    // Checked before the cast, because converting a double outside the target's range is undefined
    // behaviour. 2^32 - 1 is exact in a double, so the comparison loses nothing.
    if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(r);
}

// Limits the upper end only. Negative positions pass unchanged, as a monitor left of or above the
// primary one has them.
std::int64_t capped(std::int64_t v) { return std::min<std::int64_t>(v, std::numeric_limits<std::int32_t>::max()); }

std::string size_text(std::int64_t w, std::int64_t h) { return fmt::format("{}x{}", w, h); }

// The scale travels with the name of its source for the log. The view in from does not own its
// text; it is set from string literals, which outlive it.
struct TextScale {
    double scale = 1.0;
    std::string_view from;
};

// The page's own scale wins and is used as it stands, without a registry read. Otherwise Windows'
// setting is taken, and a failed read means 1.0, so an unreadable setting never stops the window
// from being placed.
TextScale text_scale_for(const PlaceOrder& order, reg::Hive& store) {
    if (order.page_text_scale) return {*order.page_text_scale, "page"};
    auto windows = read_text_scale_factor(store);
    if (!windows) {
        HLOG_DEBUG(kPromptTarget,
                   fmt::format("request window: Windows' text size not read ({}); placed at 100 %", windows.error()),
                   {"request_id", order.request_id});
        return {1.0, "default"};
    }
    // Nothing set means Windows' normal size, which is why the source is still "windows" and not
    // "default".
    if (!*windows) return {1.0, "windows"};
    // The registry holds a percentage: 125 becomes 1.25, while 300 becomes 3.0 and is held to the
    // upper limit.
    return {std::clamp(static_cast<double>(**windows) / 100.0, kLeastTextScale, kMostTextScale), "windows"};
}

// The current monitor is asked for only when the query for the primary one succeeds and finds
// none. An error from either query ends the search with its own text.
std::expected<MonitorInfo, std::string> monitor_of(const Window& window) {
    auto primary = window.primary_monitor();
    if (!primary) return std::unexpected(fmt::format("primary monitor: {}", primary.error().display()));
    if (*primary) return **primary;
    auto current = window.current_monitor();
    if (!current) return std::unexpected(fmt::format("current monitor: {}", current.error().display()));
    if (*current) return **current;
    return std::unexpected(std::string("no primary monitor and no current one"));
}

}  // namespace

// Every locale other than English gets the Russian title. The view points at a literal, so callers
// may keep it.
std::string_view pair_window_title(i18n::Locale locale) {
    return locale == i18n::Locale::En ? "Access request" : "Запрос на доступ";
}

std::expected<std::optional<std::uint32_t>, std::string> read_text_scale_factor(reg::Hive& store) {
    // Opened first to tell a key that does not exist, which is an ordinary unset state, from one
    // that cannot be read.
    auto key = store.open(kAccessibilityKey, reg::Access::read);
    if (!key) {
        if (key.error().not_found) return std::optional<std::uint32_t>();
        return std::unexpected(fmt::format("Accessibility key: {}", key.error().text));
    }
    auto value = reg::read_dword(store, kAccessibilityKey, "TextScaleFactor");
    if (!value) return std::unexpected(fmt::format("TextScaleFactor: {}", value.error().text));
    return *value;
}

// Works in physical pixels with the work area and the full bounds in one coordinate system. The
// text scale goes into the height only; width and inset follow the monitor's scale alone.
Placement placement_for(const MonitorInfo& m, std::uint32_t height_css, double text_scale) {
    Placement p;
    p.width_px = pixels(kWindowWidthCss * m.scale);
    p.height_px = pixels(static_cast<double>(height_css) * text_scale * m.scale);
    p.inset_px = pixels(kInsetCss * m.scale);
    const std::int64_t inset = p.inset_px;
    // The sum is done in signed 64 bits, so a window larger than the work area gives a small or
    // negative number here and not a huge unsigned one.
    std::int64_t x = m.x + m.width - p.width_px - inset;
    std::int64_t y = m.y + m.height - p.height_px - inset;
    const auto& b = m.bounds;
    // The bottom right corner is the default and already suits a taskbar at the bottom or the
    // right, since the work area ends short of it. Only a taskbar at the top or left moves the
    // window, and only if the work area reaches the bottom of the screen. The naming further down
    // tests the sides in the same order; change both together, or the logged side and the corner
    // will disagree.
    if (m.y + m.height >= b.y + b.height) {
        if (m.y > b.y) {
            y = m.y + inset;
        } else if (m.x > b.x) {
            x = m.x + inset;
        }
    }
    // If the window does not fit, its top-left corner stays inside the work area and the overflow
    // goes right and down.
    p.x = capped(std::max(x, m.x));
    p.y = capped(std::max(y, m.y));
    if (m.y + m.height < b.y + b.height) {
        p.taskbar = "bottom";
    } else if (m.y > b.y) {
        p.taskbar = "top";
    } else if (m.x > b.x) {
        p.taskbar = "left";
    } else if (m.x + m.width < b.x + b.width) {
        p.taskbar = "right";
    } else {
        p.taskbar = "none";
    }
    return p;
}

// Nothing is returned: a failed hide is only logged, and an absent window is passed over in
// silence.
void hide_pair_window(platform::shell::AppHandle& app, std::string_view request_id, std::string_view why) {
    auto* window = app.get_window(std::string(kPairWindow));
    if (!window) return;
    if (auto hidden = window->hide(); !hidden) {
        HLOG_DEBUG(kPromptTarget, fmt::format("request window not hidden: {}", hidden.error().display()),
                   {"request_id", request_id}, {"why", why});
        return;
    }
    HLOG_TRACE(kPromptTarget, "request window hidden", {"request_id", request_id}, {"why", why});
}

// The outer optional is empty when there is no such window; the inner result is the placement or
// the failure text. Position and size are attempted separately, so a refused move still leaves the
// window at its proper size.
std::optional<std::expected<Placement, std::string>> place_pair_window(platform::shell::AppHandle& app,
                                                                        const PlaceOrder& order, reg::Hive& store) {
    auto* window = app.get_window(std::string(kPairWindow));
    if (!window) return std::nullopt;
    // The text scale and the monitor.
    TextScale text = text_scale_for(order, store);
    auto monitor = monitor_of(*window);
    if (!monitor) {
        HLOG_WARN(kPromptTarget, fmt::format("request window not placed: {}", monitor.error()),
                  {"request_id", order.request_id}, {"height", order.height_css});
        return std::unexpected(monitor.error());
    }
    // Where the window goes, near the tray.
    Placement p = placement_for(*monitor, order.height_css, text.scale);
    std::optional<std::string> position_error;
    if (auto moved = window->set_position(p.x, p.y); !moved) {
        position_error = fmt::format("set_position: {}", moved.error().display());
    }
    // 7. at most two size settings, each read back
    const double scale = monitor->scale > 0 ? monitor->scale : 1.0;
    std::optional<std::string> size_error;
    std::uint32_t tries = 0;
    std::string read_back;
    const std::string asked = size_text(p.width_px, p.height_px);
    // Leaves early on a match, on a refused setting or on an unreadable size. Only a size that
    // reads back different earns the second round, and after that the window is left as it is.
    while (tries < 2) {
        // The setter takes logical pixels while the read-back is physical, so at a scale of 1.5 a
        // width of 570 is sent as 380 and compared as 570.
        if (auto sized = window->set_size(p.width_px / scale, p.height_px / scale); !sized) {
            size_error = fmt::format("set_size: {}", sized.error().display());
            break;
        }
        ++tries;
        auto inner = window->inner_size();
        if (!inner) {
            std::string error = fmt::format("inner_size: {}", inner.error().display());
            HLOG_DEBUG(kPromptTarget, fmt::format("request window: size not read back ({}); taken as asked", error),
                       {"request_id", order.request_id}, {"tries", tries}, {"width_px", p.width_px},
                       {"height_px", p.height_px});
            // Not being able to read the size is no failure: size_error stays empty, and the log
            // line gives the reason in place of a size.
            read_back = fmt::format("unread ({})", error);
            break;
        }
        read_back = size_text(inner->first, inner->second);
        if (inner->first == p.width_px && inner->second == p.height_px) {
            HLOG_DEBUG(kPromptTarget, "request window: size read back as asked", {"request_id", order.request_id},
                       {"tries", tries}, {"width_px", p.width_px}, {"height_px", p.height_px});
            break;
        }
        if (tries == 1) {
            HLOG_DEBUG(kPromptTarget,
                       "request window: size read back off (a frame measured before Windows recalculated it); set again",
                       {"request_id", order.request_id}, {"tries", tries}, {"asked", asked}, {"got", read_back});
        } else {
            HLOG_WARN(kPromptTarget, "request window: size still off after setting it again; left as Windows made it",
                      {"request_id", order.request_id}, {"tries", tries}, {"asked", asked}, {"got", read_back});
        }
    }
    if (!position_error && !size_error) {
        HLOG_DEBUG(kPromptTarget, "request window placed near the tray", {"request_id", order.request_id},
                   {"height", order.height_css}, {"fitted", order.fitted}, {"monitor", monitor->name.value_or("-")},
                   {"scale", monitor->scale}, {"text_scale", text.scale}, {"text_scale_from", text.from},
                   {"taskbar", p.taskbar}, {"x", p.x}, {"y", p.y}, {"width_px", p.width_px}, {"height_px", p.height_px},
                   {"size_tries", tries}, {"read_back", read_back});
        // Holds the size that was asked for, even if the window ended at another one after two
        // tries. The show compares against this value.
        return std::expected<Placement, std::string>(p);
    }
    std::string failure;
    if (position_error && size_error) {
        failure = fmt::format("{}; {}", *position_error, *size_error);
    } else if (size_error) {
        failure = *size_error;
    } else {
        failure = fmt::format("{} (sized all the same: {} tries, read back {})", *position_error, tries, read_back);
    }
    HLOG_WARN(kPromptTarget, fmt::format("request window not placed: {}", failure), {"request_id", order.request_id},
              {"height", order.height_css});
    return std::unexpected(failure);
}

// False means that the window is absent or refused to show. Trouble with the title, the raise or
// the size is logged and does not change the result.
bool show_pair_window(platform::shell::AppHandle& app, const PlaceOrder& order, const std::optional<Placement>& placed) {
    auto* window = app.get_window(std::string(kPairWindow));
    if (!window) return false;
    // 1. a title lost since start-up is set again
    const std::string title(pair_window_title(order.locale));
    // Kept before the title is set, since the log line reports what the window carried until now.
    std::string was = window->title();
    if (was != title) {
        if (auto set = window->set_title(title); set) {
            HLOG_DEBUG(kPromptTarget, "request window titled as it is shown: it had not kept the title set at startup",
                       {"request_id", order.request_id}, {"was", was},
                       {"locale", order.locale == i18n::Locale::En ? "en" : "ru"}, {"title", title});
        } else {
            HLOG_WARN(kPromptTarget,
                      fmt::format("request window title not set as it is shown: {}; Windows shows it as it was",
                                  set.error().display()),
                      {"request_id", order.request_id}, {"was", was});
        }
    }
    // 2. shown without taking the focus (the window is configured without it)
    if (auto shown = window->show(); !shown) {
        HLOG_WARN(kPromptTarget, fmt::format("pairing prompt window not shown: {}", shown.error().display()),
                  {"request_id", order.request_id});
        return false;
    }
    // Comes after the show because the posted raise skips a hidden window.
    raise_pair_window(app, order.request_id);
    // A check for the log alone; a size that differs is reported but not corrected here.
    if (placed) {
        auto inner = window->inner_size();
        if (!inner) {
            HLOG_DEBUG(kPromptTarget,
                       fmt::format("request window: size once shown not read ({})", inner.error().display()),
                       {"request_id", order.request_id});
        } else if (inner->first == placed->width_px && inner->second == placed->height_px) {
            HLOG_DEBUG(kPromptTarget, "request window: shown at the size it was placed at",
                       {"request_id", order.request_id}, {"width_px", placed->width_px}, {"height_px", placed->height_px});
        } else {
            HLOG_WARN(kPromptTarget, "request window: shown at another size than it was placed at",
                      {"request_id", order.request_id}, {"asked", size_text(placed->width_px, placed->height_px)},
                      {"got", size_text(inner->first, inner->second)});
        }
    }
    if (order.fitted) {
        HLOG_DEBUG(kPromptTarget, "request window shown (without focus)", {"request_id", order.request_id},
                   {"height", order.height_css}, {"title", title});
    } else {
        HLOG_WARN(kPromptTarget, "request window shown before its page reported a height", {"request_id", order.request_id},
                  {"height", order.height_css}, {"title", title}, {"wait_ms", kShownBeforeReportMs});
    }
    return true;
}

// One set of marks for the whole process, created on first use. It keeps its state until the
// process ends, so whoever needs a fresh start has to reset it.
RaiseMarks& process_raise_marks() {
    static RaiseMarks marks;
    return marks;
}

void raise_pair_window(platform::shell::AppHandle& app, std::string_view request_id, RaiseMarks& marks) {
    // The exchange sets the mark and returns its old value in one step, so of several callers at
    // once exactly one goes on to post.
    if (marks.waiting.exchange(true)) {
        HLOG_TRACE(kPromptTarget, "request window: a raise to the top waits already", {"request_id", request_id});
        return;
    }
    // The task holds plain pointers, so the application handle and the marks must outlive it. The
    // request id is copied into a string, because the caller's view may be gone by the time the
    // main thread runs it.
    auto* handle = &app;
    auto* m = &marks;
    auto posted = app.run_on_main_thread(
        [handle, m, id = std::string(request_id)] { keep_pair_window_on_top(*handle, id, *m); });
    if (!posted) {
        // The task that would have cleared the mark will not run, so it is cleared here. Otherwise
        // every later raise would be turned away as a duplicate.
        marks.waiting.store(false);
        HLOG_WARN(kPromptTarget,
                  fmt::format("request window: its raise to the top not posted: {}", posted.error().display()),
                  {"request_id", request_id});
    }
}

// Runs as the posted task, or directly when the caller is already in the right place. The mark is
// cleared before any work, so a raise asked for from then on is posted anew instead of being
// swallowed by this one.
void keep_pair_window_on_top(platform::shell::AppHandle& app, std::string_view request_id, RaiseMarks& marks) {
    // 1. the next tick may post the next raise
    marks.waiting.store(false);
    // None of the outcomes is 0, so marks set to 0 make the next outcome count as new, whichever
    // it is.
    enum : std::uint8_t { kRaised = 1, kNotRaised = 2, kNoHandle = 3, kGone = 4, kHidden = 5 };
    std::uint8_t outcome = kRaised;
    std::string error;
    auto* window = app.get_window(std::string(kPairWindow));
    if (!window) {
        outcome = kGone;
    } else if (auto handle = window->native_handle(); !handle) {
        outcome = kNoHandle;
        error = handle.error().display();
    } else if (auto visible = window->is_visible(); visible && !*visible) {
        // Closed by hand, or hidden by a resolve, since this raise was posted.
        outcome = kHidden;
    } else if (auto raised = window->raise_above(); !raised) {
        outcome = kNotRaised;
        error = raised.error().display();
    }
    // 5. logged when it differs from the outcome logged last
    if (marks.last_logged.exchange(outcome) == outcome) return;
    switch (outcome) {
        case kRaised:
            HLOG_DEBUG(kPromptTarget,
                       "request window put at the top of the always-on-top windows (SetWindowPos HWND_TOPMOST: ok; "
                       "again every tick while it is up)",
                       {"request_id", request_id});
            break;
        case kNotRaised:
            HLOG_WARN(kPromptTarget,
                      fmt::format("request window not put at the top of the always-on-top windows (SetWindowPos "
                                  "HWND_TOPMOST): {}",
                                  error),
                      {"request_id", request_id});
            break;
        case kNoHandle:
            HLOG_WARN(kPromptTarget, fmt::format("request window: handle not read: {}", error), {"request_id", request_id});
            break;
        case kGone: HLOG_DEBUG(kPromptTarget, "request window gone before its raise", {"request_id", request_id}); break;
        // Of the five outcomes only the hidden one is left for this branch; a new outcome would
        // need its own case, or it would be logged as hidden.
        default:
            HLOG_TRACE(kPromptTarget, "request window hidden since its raise was posted: it stays hidden",
                       {"request_id", request_id});
            break;
    }
}

}  // namespace halvern::app::pair_prompt
