#pragma once
// Windows kept out of the video. X11 has no display affinity: a window the
// shell marks excluded is registered here with its frame on the screen, and
// the monitor capturer paints every registered rectangle black in each
// frame it reads. The shell keeps each rectangle in step as its window
// moves; the capture thread only reads them.

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

namespace halvern::platform {

// A rectangle on the screen in physical pixels (the root window's
// coordinates).
struct ScreenRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

class CaptureExclusions {
public:
    // Registers or moves the window's rectangle.
    void set(std::uint64_t window, const ScreenRect& rect);
    // The window is in the video again.
    void remove(std::uint64_t window);
    [[nodiscard]] bool has(std::uint64_t window) const;
    [[nodiscard]] std::vector<ScreenRect> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, ScreenRect> windows_;
};

// The process's one registry, read by every monitor capture.
[[nodiscard]] CaptureExclusions& process_capture_exclusions();

// Paints each rectangle black (alpha kept at 255) inside a packed BGRA
// picture of `width` x `height` whose top-left pixel is the screen point
// (`origin_x`, `origin_y`). The parts outside the picture are left out, in
// 64-bit arithmetic so that no rectangle wraps.
void black_out(std::span<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height, std::int32_t origin_x,
               std::int32_t origin_y, std::span<const ScreenRect> rects);

}  // namespace halvern::platform
