#pragma once
// What the receiver knows of one received SSRC of a stream (its main SSRC
// or its RTX SSRC): the NACK window, the first number seen, the counts that
// receiver reports are made of, and the interarrival jitter (RFC 3550
// section 6.4.1, A.8), kept in microseconds.

#include <cstdint>
#include <optional>

#include "media/common/ids.hpp"
#include "media/common/time.hpp"
#include "media/streams/nack_register.hpp"

namespace pelago::streams {

struct PreviousArrival {
    Instant at{};
    std::uint32_t rtp_time = 0;
    std::uint32_t clock_rate = 0;
};

struct ReceiverRegister {
    NackRegister nack;
    std::optional<SeqNo> first;
    std::optional<PreviousArrival> previous;
    std::uint64_t received = 0;
    std::uint64_t expected_prior = 0;
    std::uint64_t received_prior = 0;
    float jitter = 0;  // microseconds
};

}  // namespace pelago::streams
