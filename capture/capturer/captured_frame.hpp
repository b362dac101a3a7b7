#pragma once
// One captured picture on its way from a capture thread to the encode
// thread: BGRA rows top to bottom, packed, exactly width x height x 4 bytes.

#include <cstdint>
#include <vector>

#include "base/time.hpp"

namespace halvern::capture {

struct CapturedFrame {
    std::vector<std::uint8_t> data;
    // Milliseconds since the capture that made the frame started (black
    // frames carry 0).
    std::uint64_t capture_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Whole milliseconds from `origin` to `now`; 0 when the clock reads earlier.
[[nodiscard]] inline std::uint64_t capture_ms_since(base::Instant origin, base::Instant now) {
    if (now <= origin) return 0;
    return base::whole_ms(now - origin);
}

}  // namespace halvern::capture
