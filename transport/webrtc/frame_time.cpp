/*
 * Converts capture stamps into a monotonic instant and a 90 kHz time, clamping where the
 * arithmetic would wrap.
 */
#include "transport/webrtc/frame_time.hpp"

#include <limits>

namespace halvern::transport::webrtc {

base::Instant capture_instant(base::Instant now, std::int64_t wall_unix_ms, std::uint64_t capture_ms) {
    if (wall_unix_ms <= 0) return now;
    auto wall = static_cast<std::uint64_t>(wall_unix_ms);
    // Keeps the unsigned subtraction below from wrapping: wall 1000 and capture 1200 give now.
    if (capture_ms >= wall) return now;
    return now - std::chrono::milliseconds(wall - capture_ms);
}

std::uint64_t media_time_90k(std::uint64_t capture_ms) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return capture_ms > kMax / 90 ? kMax : capture_ms * 90;
}

}  // namespace halvern::transport::webrtc
