#pragma once
// The stack's network-order helpers, with the RTCP packet header on top.

#include <cstddef>
#include <cstdint>

#include "media/common/bytes.hpp"

namespace pelago::rtcp::detail {

using be::u16_at;
using be::u24_at;
using be::u32_at;
using be::u64_at;

class Writer : public be::Writer {
public:
    using be::Writer::Writer;

    // Byte 0 (version 2, `low` in the other bits), the type and the length
    // field of a packet of `words` 32-bit words.
    void header(std::uint8_t low, std::uint8_t type, std::size_t words) {
        u8(static_cast<std::uint8_t>(0x80 | low));
        u8(type);
        u16(static_cast<std::uint16_t>(words - 1));
    }
};

}  // namespace pelago::rtcp::detail
