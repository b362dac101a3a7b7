#pragma once
// Writing into a payload (packetizers) or into a frame's bitstream
// (depacketizers): bytes appended as they are, and sizes in LEB128 as AV1
// writes them (low group of seven bits first, the top bit set on every byte
// but the last).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pelago {

inline void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The bytes `put_leb128` takes for `v`.
[[nodiscard]] constexpr std::size_t leb128_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

inline void put_leb128(std::vector<std::uint8_t>& out, std::uint64_t v) {
    do {
        auto byte = static_cast<std::uint8_t>(v & 0x7F);
        v >>= 7;
        if (v != 0) byte |= 0x80;
        out.push_back(byte);
    } while (v != 0);
}

}  // namespace pelago
