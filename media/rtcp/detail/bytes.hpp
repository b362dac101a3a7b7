#pragma once
// Big-endian reads at an offset the caller has checked, and a writer that
// appends into a buffer the caller has sized.

#include <cstddef>
#include <cstdint>
#include <span>

namespace pelago::rtcp::detail {

inline std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t u24_at(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} << 16 | std::uint32_t{b[at + 1]} << 8 | b[at + 2];
}
inline std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | u24_at(b, at + 1);
}
inline std::uint64_t u64_at(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint64_t{u32_at(b, at)} << 32 | u32_at(b, at + 4);
}

class Writer {
public:
    explicit Writer(std::span<std::uint8_t> out) : out_(out) {}

    void u8(std::uint8_t v) { out_[at_++] = v; }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v >> 8));
        u8(static_cast<std::uint8_t>(v));
    }
    void u24(std::uint32_t v) {
        u8(static_cast<std::uint8_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v >> 32));
        u32(static_cast<std::uint32_t>(v));
    }
    void bytes(std::span<const std::uint8_t> b) {
        for (auto x : b) u8(x);
    }
    void zeros(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) u8(0);
    }
    // Byte 0 (version 2, `low` in the other bits), the type and the length
    // field of a packet of `words` 32-bit words.
    void header(std::uint8_t low, std::uint8_t type, std::size_t words) {
        u8(static_cast<std::uint8_t>(0x80 | low));
        u8(type);
        u16(static_cast<std::uint16_t>(words - 1));
    }
    [[nodiscard]] std::size_t written() const { return at_; }

private:
    std::span<std::uint8_t> out_;
    std::size_t at_ = 0;
};

}  // namespace pelago::rtcp::detail
