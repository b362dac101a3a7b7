#pragma once
// Counters of a peer's traffic and turns: they stop at their top instead of
// wrapping, so a long-lived peer never reports a small total.

#include <cstdint>
#include <limits>

namespace halvern::transport::webrtc::detail {

[[nodiscard]] inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    return a > top - b ? top : a + b;
}

}  // namespace halvern::transport::webrtc::detail
