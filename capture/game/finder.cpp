#include "capture/game/finder.hpp"

#include <fmt/format.h>

#include <set>

#include "base/log/log.hpp"
#include "capture/game/log_target.hpp"
#include "capture/game/texts.hpp"

namespace halvern::capture {
namespace {
ScreenRect to_rect(const platform::WindowRect& r) { return {r.left, r.top, r.right, r.bottom}; }
}  // namespace

std::int64_t bounds_area(const std::optional<platform::WindowRect>& b) {
    if (!b || b->right <= b->left || b->bottom <= b->top) return 0;
    return (std::int64_t{b->right} - b->left) * (std::int64_t{b->bottom} - b->top);
}

WindowGeometry to_geometry(const platform::WindowRects& r) {
    WindowGeometry g;
    g.bounds = to_rect(r.bounds);
    g.client = to_rect(r.client);
    g.window_dpi = r.window_dpi;
    g.monitor_dpi = r.monitor_dpi;
    g.awareness = r.awareness <= static_cast<std::uint8_t>(DpiAwareness::unknown) ? static_cast<DpiAwareness>(r.awareness)
                                                                                 : DpiAwareness::unknown;
    if (r.own) g.own = OwnRects{to_rect((*r.own)[0]), to_rect((*r.own)[1]), to_rect((*r.own)[2])};
    g.own_failure = r.own_failure;
    return g;
}

base::Result<std::vector<WindowFacts>> SystemWindowFinder::find_game_window(const GameBinding& game) {
    const std::string target = unicode_lower(exe_file_name(game.exe_path));
    auto names = windows_.process_names();
    if (!names) return std::unexpected(names.error());
    std::set<std::uint32_t> matching;
    for (const auto& [pid, name] : *names) {
        if (!target.empty() && unicode_lower(name) == target) matching.insert(pid);
    }
    // A process that ended, or is no longer named like the game, is read again if it comes back.
    std::erase_if(exe_paths_, [&](const auto& e) { return !matching.contains(e.first); });
    auto list = windows_.top_level_windows();
    if (!list) return std::unexpected(list.error());
    std::vector<WindowFacts> facts;
    for (platform::WindowId w : *list) {
        std::uint32_t pid = windows_.window_pid(w);
        if (pid == 0 || pid == own_pid_) continue;
        WindowFacts f;
        f.hwnd = w;
        f.pid = pid;
        f.cls = windows_.window_class(w);
        if (matching.contains(pid)) {
            auto it = exe_paths_.find(pid);
            if (it == exe_paths_.end()) {
                auto path = windows_.process_image_path(pid);
                ExePathState state = path ? ExePathState(ExeRead{*path}) : ExePathState(ExeUnreadable{path.error().display()});
                if (path) {
                    HLOG_DEBUG(kGameTarget,
                               "game finder: read the exe path of a process named like the game (limited information "
                               "only)",
                               {"pid", pid}, {"path", *path});
                } else {
                    HLOG_DEBUG(kGameTarget,
                               fmt::format("game finder: the exe path of a process named like the game could not be "
                                           "read: {}",
                                           path.error().display()),
                               {"pid", pid});
                }
                it = exe_paths_.emplace(pid, std::move(state)).first;
            }
            f.exe_path = it->second;
        } else if (!same_text_ignoring_case(f.cls, game.window_class)) {
            continue;
        }
        f.title = windows_.window_title(w);
        auto name = names->find(pid);
        if (name != names->end()) f.exe_name = name->second;
        f.visible = windows_.visible(w);
        f.minimized = windows_.minimized(w);
        f.cloaked = windows_.cloaked(w).value_or(false);
        f.area = bounds_area(windows_.bounds(w));
        facts.push_back(std::move(f));
    }
    return facts;
}

base::Result<WindowGeometry> SystemWindowFinder::game_window_geometry(WindowHandle window) {
    auto rects = windows_.window_rects(window);
    if (!rects) return std::unexpected(rects.error());
    WindowGeometry g = to_geometry(*rects);
    report_own_rects(own_rects_note_, "game finder", window, g.own_failure);
    return g;
}

void report_own_rects(std::optional<std::string>& note, std::string_view who, WindowHandle window,
                      const std::optional<std::string>& own_failure) {
    if (own_failure && own_failure != note) {
        HLOG_DEBUG(kGameTarget,
                   fmt::format("the stretched game window's own rectangles could not be read ({}): its crop moves every "
                               "edge in a pixel past the filter's reach from the client area Windows reports, and the "
                               "frames keep flowing",
                               *own_failure),
                   {"who", who}, {"hwnd", hwnd_text(window)});
        note = own_failure;
    } else if (!own_failure && note) {
        HLOG_DEBUG(kGameTarget, "the game window's own rectangles read again (or are not needed: not stretched)",
                   {"who", who}, {"hwnd", hwnd_text(window)});
        note.reset();
    }
}

}  // namespace halvern::capture
