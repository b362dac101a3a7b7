#include "media/sctp/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace pelago::sctp {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78;  // reflected 0x1EDC6F41

// Slicing-by-8 tables: table[k][b] is the CRC of byte b followed by k zeros.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t c = b;
        for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        t[0][b] = c;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
    }
    return t;
}

constexpr Tables kTables = make_tables();

std::uint32_t update_portable(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    while (n >= 8) {
        std::uint32_t lo;
        std::uint32_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= crc;  // little-endian host: byte 0 is the lowest
        crc = kTables[7][lo & 0xff] ^ kTables[6][(lo >> 8) & 0xff] ^ kTables[5][(lo >> 16) & 0xff] ^
              kTables[4][lo >> 24] ^ kTables[3][hi & 0xff] ^ kTables[2][(hi >> 8) & 0xff] ^
              kTables[1][(hi >> 16) & 0xff] ^ kTables[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xff];
    return crc;
}

#if defined(__x86_64__)
// The crc32 instruction waits for the one before it, so one chain of them
// runs at a third of what the unit can do. Long inputs run as three chains
// over three adjacent blocks; the register is linear, so the first chain's
// value moved over the zeros of one block (`shift`) and xored with the next
// chain's gives the value over both.
constexpr std::size_t kBlock = 128;

using ShiftTables = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr std::uint32_t over_zeros(std::uint32_t c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) c = (c >> 8) ^ kTables[0][c & 0xff];
    return c;
}

constexpr ShiftTables make_shift_tables() {
    ShiftTables t{};
    for (std::size_t k = 0; k < 4; ++k) {
        for (std::uint32_t b = 0; b < 256; ++b) t[k][b] = over_zeros(b << (8 * k), kBlock);
    }
    return t;
}

// Built at start-up, not at compile time: 1,024 table entries of a
// kBlock-long walk each exceed clang's constant-evaluation step limit.
const ShiftTables kShift = make_shift_tables();

inline std::uint32_t shift(std::uint32_t c) {
    return kShift[0][c & 0xff] ^ kShift[1][(c >> 8) & 0xff] ^ kShift[2][(c >> 16) & 0xff] ^ kShift[3][c >> 24];
}

__attribute__((target("sse4.2"))) std::uint32_t update_sse42(std::uint32_t crc, const std::uint8_t* p,
                                                              std::size_t n) {
    std::uint64_t c = crc;
    while (n >= 3 * kBlock) {
        std::uint64_t b = 0;
        std::uint64_t d = 0;
        for (std::size_t i = 0; i < kBlock; i += 8) {
            std::uint64_t x;
            std::uint64_t y;
            std::uint64_t z;
            std::memcpy(&x, p + i, 8);
            std::memcpy(&y, p + kBlock + i, 8);
            std::memcpy(&z, p + 2 * kBlock + i, 8);
            c = _mm_crc32_u64(c, x);
            b = _mm_crc32_u64(b, y);
            d = _mm_crc32_u64(d, z);
        }
        const auto ab = shift(static_cast<std::uint32_t>(c)) ^ static_cast<std::uint32_t>(b);
        c = shift(ab) ^ static_cast<std::uint32_t>(d);
        p += 3 * kBlock;
        n -= 3 * kBlock;
    }
    while (n >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        c = _mm_crc32_u64(c, v);
        p += 8;
        n -= 8;
    }
    auto c32 = static_cast<std::uint32_t>(c);
    while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
    return c32;
}

bool detect_sse42() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
}
#else
bool detect_sse42() { return false; }
#endif

const bool kHardware = detect_sse42();

}  // namespace

std::uint32_t crc32c_portable(std::span<const std::uint8_t> bytes) {
    return ~update_portable(0xFFFFFFFFu, bytes.data(), bytes.size());
}

std::uint32_t crc32c(std::span<const std::uint8_t> bytes) {
#if defined(__x86_64__)
    if (kHardware) return ~update_sse42(0xFFFFFFFFu, bytes.data(), bytes.size());
#endif
    return crc32c_portable(bytes);
}

bool crc32c_uses_hardware() { return kHardware; }

}  // namespace pelago::sctp
