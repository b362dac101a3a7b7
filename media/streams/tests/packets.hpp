#pragma once
// Packets and instants shared by the send stream's tests.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/common/time.hpp"
#include "media/streams/rtp_packet.hpp"

namespace pelago::streams::fixture {

inline const Instant T0 = already_happened() + std::chrono::seconds(1000);

// A nackable packet numbered `n` with a payload of `len` bytes, each the low
// byte of its number.
inline RtpPacket packet(SeqNo n, std::size_t len = 100) {
    RtpPacket p;
    p.seq_no = n;
    p.nackable = true;
    p.payload = std::make_shared<const std::vector<std::uint8_t>>(len, static_cast<std::uint8_t>(n));
    return p;
}

}  // namespace pelago::streams::fixture
