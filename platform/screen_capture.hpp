#pragma once
// Capture of the primary monitor: the monitor that holds the screen point
// (0, 0). A source is opened on the capture thread that uses it (one display
// connection each) and hands out the monitor's picture as packed BGRA with
// alpha 255, only when it may have changed and at most once per refresh.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace halvern::platform {

struct MonitorDescription {
    std::string name;    // the monitor's own name
    std::string device;  // the display it belongs to
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<std::uint32_t> refresh_hz;  // none when the mode does not say
};

enum class FrameWait {
    picture,    // the picture may have changed: read it
    woken,      // the wake descriptor was signalled
    timed_out,  // nothing changed within the wait
    closed,     // the monitor went away
};

class MonitorSource {
public:
    virtual ~MonitorSource() = default;
    [[nodiscard]] virtual const MonitorDescription& monitor() const = 0;
    // Waits at most `max_wait` for a change of the picture (with the cursor
    // on, a pointer move counts), a signal on the wake descriptor, or the
    // monitor's end. The first wait reports a picture at once.
    [[nodiscard]] virtual base::Result<FrameWait> wait(std::chrono::milliseconds max_wait) = 0;
    // Reads the picture: width x height x 4 bytes into `into`.
    [[nodiscard]] virtual base::Result<void> read(std::vector<std::uint8_t>& into, std::uint32_t& width,
                                                  std::uint32_t& height) = 0;
};

struct MonitorOpen {
    bool cursor = false;  // draw the pointer into the picture
    int wake_fd = -1;     // readable: `wait` returns woken (the caller drains it)
    std::string display;  // empty: $DISPLAY
};

// The X11 source: XRandR finds the monitor, XDamage tells changes, XShm
// reads the picture, XFixes draws the cursor. Fails with "get primary
// monitor" when no monitor holds (0, 0).
[[nodiscard]] base::Result<std::unique_ptr<MonitorSource>> open_x11_monitor(const MonitorOpen& open);

}  // namespace halvern::platform
