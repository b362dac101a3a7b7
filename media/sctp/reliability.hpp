#pragma once
// Partial reliability of a stream's messages (RFC 3758 and its policies in
// RFC 8831 section 6.1): a message is abandoned once it has been
// retransmitted `value` times, or once `value` milliseconds have passed
// since it was written. Abandoned messages are skipped on the wire with
// FORWARD TSN.

#include <cstdint>

namespace pelago::sctp {

enum class ReliabilityKind : std::uint8_t {
    Reliable,
    MaxRetransmits,
    MaxLifetime,
};

struct Reliability {
    ReliabilityKind kind = ReliabilityKind::Reliable;
    std::uint32_t value = 0;  // retransmissions, or milliseconds

    friend bool operator==(const Reliability&, const Reliability&) = default;
};

}  // namespace pelago::sctp
