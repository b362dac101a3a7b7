#include <fmt/format.h>

#include "platform/windows.hpp"

namespace halvern::platform {

const SimWindow* SimWindowSystem::find(WindowId w) const {
    for (const auto& win : windows) {
        if (win.id == w) return &win;
    }
    return nullptr;
}

base::Result<std::map<std::uint32_t, std::string>> SimWindowSystem::process_names() {
    if (snapshot_failure) return base::fail(*snapshot_failure);
    return names;
}

base::Result<std::vector<WindowId>> SimWindowSystem::top_level_windows() {
    if (list_failure) return base::fail(*list_failure);
    std::vector<WindowId> ids;
    for (const auto& w : windows) ids.push_back(w.id);
    return ids;
}

std::uint32_t SimWindowSystem::window_pid(WindowId w) {
    const auto* win = find(w);
    return win ? win->pid : 0;
}
std::string SimWindowSystem::window_class(WindowId w) {
    const auto* win = find(w);
    return win ? win->cls : "";
}
std::string SimWindowSystem::window_title(WindowId w) {
    const auto* win = find(w);
    return win ? win->title : "";
}
bool SimWindowSystem::visible(WindowId w) {
    const auto* win = find(w);
    return win && win->visible;
}
bool SimWindowSystem::minimized(WindowId w) {
    const auto* win = find(w);
    return win && win->minimized;
}
std::optional<bool> SimWindowSystem::cloaked(WindowId w) {
    const auto* win = find(w);
    return win ? win->cloaked : std::nullopt;
}
bool SimWindowSystem::has_owner(WindowId w) {
    const auto* win = find(w);
    return win && win->owned;
}
bool SimWindowSystem::tool_window(WindowId w) {
    const auto* win = find(w);
    return win && win->tool;
}
std::optional<WindowRect> SimWindowSystem::bounds(WindowId w) {
    const auto* win = find(w);
    return win ? win->bounds : std::nullopt;
}
base::Result<WindowRects> SimWindowSystem::window_rects(WindowId w) {
    const auto* win = find(w);
    if (!win) return base::fail("the window is gone");
    return win->rects;
}
base::Result<std::string> SimWindowSystem::process_image_path(std::uint32_t pid) {
    ++path_reads[pid];
    auto it = paths.find(pid);
    if (it == paths.end()) return base::fail(fmt::format("readlink(/proc/{}/exe): No such file or directory", pid));
    return it->second;
}

}  // namespace halvern::platform
