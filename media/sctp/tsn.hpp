#pragma once
// TSNs and stream sequence numbers are serial numbers (RFC 1982): 32 and 16
// bits that wrap. Inside the association they are unwrapped to 64 bits
// against a reference, so that maps and comparisons are plain.

#include <cstdint>
#include <optional>

#include "media/common/ids.hpp"

namespace pelago::sctp {

using Tsn = std::uint64_t;  // unwrapped

[[nodiscard]] inline Tsn unwrap_tsn(Tsn reference, std::uint32_t wire) {
    return extend_counter<32>(reference, wire);
}
[[nodiscard]] inline std::uint32_t wire_tsn(Tsn tsn) { return static_cast<std::uint32_t>(tsn); }

// a < b in 16-bit serial arithmetic.
[[nodiscard]] inline bool ssn_less(std::uint16_t a, std::uint16_t b) {
    return a != b && static_cast<std::uint16_t>(b - a) < 0x8000;
}

}  // namespace pelago::sctp
