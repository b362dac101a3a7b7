#pragma once
// The game window finder: every top-level window that could be the bound
// game's (a window of a process named like the bound exe, or of any process
// with the bound class), with the facts the binding decides on. It decides
// nothing itself. One per game capturer, used only on its thread.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "capture/capturer/game_binding.hpp"
#include "capture/capturer/game_status.hpp"
#include "capture/game/geometry.hpp"
#include "platform/windows.hpp"

namespace halvern::capture {

struct ExeRead {
    std::string path;
    friend bool operator==(const ExeRead&, const ExeRead&) = default;
};
struct ExeUnreadable {
    std::string error;
    friend bool operator==(const ExeUnreadable&, const ExeUnreadable&) = default;
};
struct ExeNotLookedUp {
    friend bool operator==(const ExeNotLookedUp&, const ExeNotLookedUp&) = default;
};
using ExePathState = std::variant<ExeRead, ExeUnreadable, ExeNotLookedUp>;

struct WindowFacts {
    WindowHandle hwnd = 0;
    std::uint32_t pid = 0;
    std::string cls;
    std::string title;
    std::string exe_name;
    ExePathState exe_path = ExeNotLookedUp{};
    bool visible = false;
    bool minimized = false;
    bool cloaked = false;
    std::int64_t area = 0;
};

// The area of optional bounds: 0 when absent or empty.
[[nodiscard]] std::int64_t bounds_area(const std::optional<platform::WindowRect>& b);

// A geometry reading in the crop's terms.
[[nodiscard]] WindowGeometry to_geometry(const platform::WindowRects& r);

class GameWindowFinder {
public:
    virtual ~GameWindowFinder() = default;
    [[nodiscard]] virtual base::Result<std::vector<WindowFacts>> find_game_window(
        const GameBinding& game) = 0;
    [[nodiscard]] virtual base::Result<WindowGeometry> game_window_geometry(WindowHandle window) = 0;
};

class SystemWindowFinder final : public GameWindowFinder {
public:
    SystemWindowFinder(platform::WindowSystem& windows, std::uint32_t own_pid) : windows_(windows), own_pid_(own_pid) {}

    base::Result<std::vector<WindowFacts>> find_game_window(const GameBinding& game) override;
    base::Result<WindowGeometry> game_window_geometry(WindowHandle window) override;

private:
    platform::WindowSystem& windows_;
    std::uint32_t own_pid_;
    std::unordered_map<std::uint32_t, ExePathState> exe_paths_;
    std::optional<std::string> own_rects_note_;
};

// Logs a change of a stretched window's own-rectangles failure against the
// caller's note.
void report_own_rects(std::optional<std::string>& note, std::string_view who, WindowHandle window,
                      const std::optional<std::string>& own_failure);

}  // namespace halvern::capture
