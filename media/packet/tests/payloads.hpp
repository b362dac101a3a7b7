#pragma once
// Bytes and the instant shared by the packetizer and depacketizer tests.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "base/time.hpp"

namespace pelago::packet_fixture {

using Bytes = std::vector<std::uint8_t>;

// The instant every payload is fed at: the depacketizers only pass it on.
inline const halvern::base::Instant kT0{};

// The parts one after another, as a frame or a payload made of pieces.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace pelago::packet_fixture
