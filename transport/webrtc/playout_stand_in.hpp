#pragma once
// Stand-in for the playout-delay controller that the frame path steps once
// per written frame, with the one behaviour a clean link has: no added
// delay, at most 50 ms, (0, 50) asked of every frame. The controller
// itself replaces this record and its step when it lands.

#include <cstdint>
#include <optional>

#include "base/time.hpp"
#include "transport/webrtc/rtc_port.hpp"

namespace halvern::transport::webrtc {

struct PlayoutStandIn {
    std::uint32_t frames = 0;
    std::optional<base::Instant> first_frame_at;
    std::optional<base::Instant> last_frame_at;
};

// The delay asked for one frame written at `now`.
[[nodiscard]] inline PlayoutDelay playout_frame_step(PlayoutStandIn& p, base::Instant now) {
    if (p.frames < UINT32_MAX) ++p.frames;
    if (!p.first_frame_at) p.first_frame_at = now;
    p.last_frame_at = now;
    return PlayoutDelay{0, 50};
}

}  // namespace halvern::transport::webrtc
