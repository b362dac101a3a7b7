#pragma once
// The PC's top-level windows and their processes, as the game finder and
// the game picker read them. Texts come from any process: every read is
// bounded (class 255, title 511, paths 1,024 characters) and invalid text
// becomes U+FFFD. A window's claimed process id is only a claim.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace halvern::platform {

using WindowId = std::uint64_t;

struct WindowRect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

inline constexpr std::size_t kClassUnits = 255;
inline constexpr std::size_t kTitleUnits = 511;
inline constexpr std::size_t kPathUnits = 1024;

// One reading of a window's rectangles (physical screen pixels).
struct WindowRects {
    WindowRect bounds;  // the frame's outer edges
    WindowRect client;  // the client area on screen
    std::uint32_t window_dpi = 0;
    std::uint32_t monitor_dpi = 0;
    std::uint8_t awareness = 4;  // per-monitor v2 unless the system says otherwise
    // A window drawn at another DPI than its monitor's: its rectangles in
    // its own pixels (window, own window, own client), or why not.
    std::optional<std::array<WindowRect, 3>> own;
    std::optional<std::string> own_failure;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    // Process id to its executable's file name.
    [[nodiscard]] virtual base::Result<std::map<std::uint32_t, std::string>> process_names() = 0;
    // Top-level windows, the front one first.
    [[nodiscard]] virtual base::Result<std::vector<WindowId>> top_level_windows() = 0;
    // 0 when the window names none (or is gone).
    [[nodiscard]] virtual std::uint32_t window_pid(WindowId w) = 0;
    [[nodiscard]] virtual std::string window_class(WindowId w) = 0;
    [[nodiscard]] virtual std::string window_title(WindowId w) = 0;
    [[nodiscard]] virtual bool visible(WindowId w) = 0;
    [[nodiscard]] virtual bool minimized(WindowId w) = 0;
    // On another desktop; none when it cannot be asked.
    [[nodiscard]] virtual std::optional<bool> cloaked(WindowId w) = 0;
    [[nodiscard]] virtual bool has_owner(WindowId w) = 0;
    [[nodiscard]] virtual bool tool_window(WindowId w) = 0;
    [[nodiscard]] virtual std::optional<WindowRect> bounds(WindowId w) = 0;
    [[nodiscard]] virtual base::Result<WindowRects> window_rects(WindowId w) = 0;
    [[nodiscard]] virtual base::Result<std::string> process_image_path(std::uint32_t pid) = 0;
};

// The X server's windows (EWMH properties; the root's children without a
// window manager) and /proc. One connection, for the calling thread.
[[nodiscard]] base::Result<std::unique_ptr<WindowSystem>> open_x11_windows(const std::string& display = "");

// Scripted windows and processes for tests.
struct SimWindow {
    WindowId id = 0;
    std::uint32_t pid = 0;
    std::string cls;
    std::string title;
    bool visible = true;
    bool minimized = false;
    std::optional<bool> cloaked = false;
    bool owned = false;
    bool tool = false;
    std::optional<WindowRect> bounds = WindowRect{0, 0, 800, 600};
    base::Result<WindowRects> rects = WindowRects{};
};

class SimWindowSystem final : public WindowSystem {
public:
    std::vector<SimWindow> windows;  // front first
    std::map<std::uint32_t, std::string> names;
    std::map<std::uint32_t, base::Result<std::string>> paths;
    std::optional<base::Error> snapshot_failure;
    std::optional<base::Error> list_failure;
    std::map<std::uint32_t, int> path_reads;  // how often each pid's path was read

    base::Result<std::map<std::uint32_t, std::string>> process_names() override;
    base::Result<std::vector<WindowId>> top_level_windows() override;
    std::uint32_t window_pid(WindowId w) override;
    std::string window_class(WindowId w) override;
    std::string window_title(WindowId w) override;
    bool visible(WindowId w) override;
    bool minimized(WindowId w) override;
    std::optional<bool> cloaked(WindowId w) override;
    bool has_owner(WindowId w) override;
    bool tool_window(WindowId w) override;
    std::optional<WindowRect> bounds(WindowId w) override;
    base::Result<WindowRects> window_rects(WindowId w) override;
    base::Result<std::string> process_image_path(std::uint32_t pid) override;

private:
    const SimWindow* find(WindowId w) const;
};

}  // namespace halvern::platform

namespace halvern::platform {

// The bytes as UTF-8 (invalid sequences as U+FFFD), cut after at most
// `units` UTF-16 units at a whole character.
[[nodiscard]] std::string bounded_utf8(std::string_view bytes, std::size_t units);

}  // namespace halvern::platform
