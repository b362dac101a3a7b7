#pragma once
// Counters of a peer's traffic and turns: they stop at their top instead of
// wrapping, so a long-lived peer never reports a small total.

#include <cstdint>

#include "base/saturating.hpp"

namespace halvern::transport::webrtc::detail {

// The base's saturating sum, fixed to the counters' type so that an
// increment by a literal or a size converts.
[[nodiscard]] constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return base::saturating_add(a, b); }

}  // namespace halvern::transport::webrtc::detail
