#pragma once
// The instants and media times a video frame is written with. The encoder
// stamps each frame with the wall clock at capture (milliseconds since
// 1970); the session wants the capture as a monotonic instant, so it is
// placed the frame's age before now. Adding epoch milliseconds to the
// peer's start instant would put every frame decades ahead, and every
// sender report would then carry RTP time 0.

#include <cstdint>

#include "base/time.hpp"

namespace halvern::transport::webrtc {

// Now less the frame's age (wall ms now − `capture_ms`, at least 0).
[[nodiscard]] base::Instant capture_instant(base::Instant now, std::int64_t wall_unix_ms, std::uint64_t capture_ms);

// `capture_ms` × 90 at 90,000 Hz, the largest value instead of wrapping.
[[nodiscard]] std::uint64_t media_time_90k(std::uint64_t capture_ms);

// The same product's low 32 bits, as logs and the trace window show it.
[[nodiscard]] constexpr std::uint32_t rtp_ts_of(std::uint64_t capture_ms) {
    return static_cast<std::uint32_t>(capture_ms * 90);
}

}  // namespace halvern::transport::webrtc
