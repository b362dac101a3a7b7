#pragma once
// Ids shared by the whole stack: payload types, stream sources, extended
// sequence numbers, and the fixed-size text ids `Mid` (16 bytes) and `Rid`
// (8 bytes).

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelago {

using Pt = std::uint8_t;       // RTP payload type, 0 to 127
using Ssrc = std::uint32_t;    // RTP synchronisation source
using SeqNo = std::uint64_t;   // RTP sequence number extended to 64 bits

// An id of N ASCII bytes: letters, digits and '_', filled with spaces at the
// end. Its text is the bytes without the trailing spaces.
template <std::size_t N>
class AsciiId {
public:
    constexpr AsciiId() { bytes_.fill(' '); }

    // Keeps ASCII letters and digits, replaces any other character (a whole
    // UTF-8 sequence counting as one) by '_', cuts at N bytes.
    [[nodiscard]] static AsciiId from_str(std::string_view text) {
        AsciiId id;
        std::size_t out = 0;
        for (std::size_t i = 0; i < text.size() && out < N;) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            std::size_t len = 1;
            if (c >= 0xF0) len = 4;
            else if (c >= 0xE0) len = 3;
            else if (c >= 0xC0) len = 2;
            bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            id.bytes_[out++] = alnum ? static_cast<char>(c) : '_';
            i += std::min(len, text.size() - i);
        }
        return id;
    }

    // Raw bytes as they stand (used for ids with bytes outside the text rule,
    // such as the internal probe mid).
    [[nodiscard]] static constexpr AsciiId from_bytes(const std::array<char, N>& bytes) {
        AsciiId id;
        id.bytes_ = bytes;
        return id;
    }

    // Without the white space around it. This runs for every packet sent
    // (the mid goes in each header), so the bytes are read a word at a
    // time: a scan byte by byte over an id's trailing spaces cost more than
    // the rest of the header.
    [[nodiscard]] std::string_view text() const {
        if constexpr (N % 8 == 0 && std::endian::native == std::endian::little) {
            std::size_t first = N;
            std::size_t last = 0;
            for (std::size_t at = 0; at < N; at += 8) {
                std::uint64_t word = 0;
                std::memcpy(&word, bytes_.data() + at, sizeof word);
                // The top bit of each byte that is not white space.
                const std::uint64_t kept = ~blank_bytes(word) & kTopBits;
                if (kept == 0) continue;
                if (first == N) first = at + static_cast<std::size_t>(std::countr_zero(kept)) / 8;
                last = at + static_cast<std::size_t>(63 - std::countl_zero(kept)) / 8 + 1;
            }
            if (first == N) return {};
            return std::string_view(bytes_.data() + first, last - first);
        } else {
            std::size_t first = 0;
            while (first < N && blank(bytes_[first])) ++first;
            if (first == N) return {};
            std::size_t last = N;
            while (blank(bytes_[last - 1])) --last;
            return std::string_view(bytes_.data() + first, last - first);
        }
    }
    [[nodiscard]] const std::array<char, N>& bytes() const { return bytes_; }
    [[nodiscard]] bool empty() const { return text().empty(); }

    // A word at a time where the length allows: ids are compared for every
    // packet sent (its stream, its media, its pacer queue), and the call to
    // memcmp that comparing the arrays makes cost more than the comparison.
    friend constexpr bool operator==(const AsciiId& a, const AsciiId& b) {
        if constexpr (N % 8 == 0) {
            using Words = std::array<std::uint64_t, N / 8>;
            const auto x = std::bit_cast<Words>(a.bytes_);
            const auto y = std::bit_cast<Words>(b.bytes_);
            std::uint64_t differ = 0;
            for (std::size_t i = 0; i < N / 8; ++i) differ |= x[i] ^ y[i];
            return differ == 0;
        } else {
            return a.bytes_ == b.bytes_;
        }
    }
    friend constexpr auto operator<=>(const AsciiId&, const AsciiId&) = default;

private:
    static constexpr std::uint64_t kTopBits = 0x8080808080808080;
    static constexpr std::uint64_t kLowBits = 0x7F7F7F7F7F7F7F7F;

    static constexpr bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    // The top bit of each byte of `word` equal to `c`, exactly (no carry
    // crosses a byte).
    static constexpr std::uint64_t bytes_equal(std::uint64_t word, char c) {
        const std::uint64_t t = word ^ (std::uint64_t{static_cast<unsigned char>(c)} * 0x0101010101010101);
        return ~(((t & kLowBits) + kLowBits) | t | kLowBits);
    }
    static constexpr std::uint64_t blank_bytes(std::uint64_t word) {
        return bytes_equal(word, ' ') | bytes_equal(word, '\t') | bytes_equal(word, '\r') | bytes_equal(word, '\n');
    }

    std::array<char, N> bytes_;
};

struct Mid : AsciiId<16> {
    using AsciiId<16>::AsciiId;
    Mid(AsciiId<16> id) : AsciiId<16>(id) {}  // NOLINT(google-explicit-constructor)
    [[nodiscard]] static Mid from_str(std::string_view t) { return AsciiId<16>::from_str(t); }
    // "Mid(text)".
    [[nodiscard]] std::string debug() const { return "Mid(" + std::string(text()) + ")"; }
};

struct Rid : AsciiId<8> {
    using AsciiId<8>::AsciiId;
    Rid(AsciiId<8> id) : AsciiId<8>(id) {}  // NOLINT(google-explicit-constructor)
    [[nodiscard]] static Rid from_str(std::string_view t) { return AsciiId<8>::from_str(t); }
    // "Rid(text)".
    [[nodiscard]] std::string debug() const { return "Rid(" + std::string(text()) + ")"; }
};

struct MidRid {
    Mid mid;
    std::optional<Rid> rid;
    friend bool operator==(const MidRid&, const MidRid&) = default;
};

// Extends an n-bit wrapping counter read from the wire to 64 bits against
// the previous or highest extended value (`reference`). Without a reference
// the value is taken as it is. A distance of exactly half the range keeps the
// reference's cycle.
template <unsigned Bits>
[[nodiscard]] constexpr std::uint64_t extend_counter(std::optional<std::uint64_t> reference, std::uint64_t value) {
    static_assert(Bits > 0 && Bits < 64);
    if (!reference) return value;
    constexpr std::uint64_t half = std::uint64_t{1} << (Bits - 1);
    constexpr std::uint64_t cycle_mask = (~std::uint64_t{0}) >> Bits;
    const std::uint64_t low = *reference & ((std::uint64_t{1} << Bits) - 1);
    std::uint64_t cycles = *reference >> Bits;
    if (low < half && value > low + half) {
        cycles = (cycles - 1) & cycle_mask;
    } else if (low >= half && low > value + half) {
        cycles = (cycles + 1) & cycle_mask;
    }
    return (cycles << Bits) | value;
}

// RTP sequence numbers, NACK ids and transport-wide sequence numbers.
[[nodiscard]] constexpr SeqNo extend_u16(std::optional<std::uint64_t> reference, std::uint16_t value) {
    return extend_counter<16>(reference, value);
}

// The VP8 picture id (15 bits).
[[nodiscard]] constexpr std::uint64_t extend_seq_no(std::optional<std::uint64_t> previous, std::uint16_t value15) {
    return extend_counter<15>(previous, value15 & 0x7fff);
}

}  // namespace pelago

template <std::size_t N>
struct std::hash<pelago::AsciiId<N>> {
    std::size_t operator()(const pelago::AsciiId<N>& id) const noexcept {
        return std::hash<std::string_view>{}(std::string_view(id.bytes().data(), N));
    }
};
template <>
struct std::hash<pelago::Mid> : std::hash<pelago::AsciiId<16>> {};
template <>
struct std::hash<pelago::Rid> : std::hash<pelago::AsciiId<8>> {};
