#pragma once
// The primary monitor as the X11 layers read it: the XRandR monitor that
// holds the screen point (0, 0), or the whole screen without XRandR.

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/screen_capture.hpp"

namespace halvern::platform {

[[nodiscard]] base::Result<MonitorDescription> find_primary_monitor(::Display* dpy, const std::string& device);

// The default screen's DPI from its physical width, or none when the server
// gives no physical size.
[[nodiscard]] std::optional<std::uint32_t> screen_dpi(::Display* dpy);

}  // namespace halvern::platform
