#pragma once
// Transport-wide sequence numbers: 64-bit on both sides, their low 16 bits on
// the wire (the transport-cc header extension and a feedback's base_seq).

#include <cstdint>
#include <optional>

namespace pelago::rtcp {

using TwccSeq = std::uint64_t;

// The probe cluster a sent packet belonged to (the probe controller numbers
// its clusters from 0).
enum class TwccClusterId : std::uint64_t {};

struct TwccPacketId {
    TwccSeq seq = 0;
    std::optional<TwccClusterId> cluster;
    friend bool operator==(const TwccPacketId&, const TwccPacketId&) = default;
};

}  // namespace pelago::rtcp
