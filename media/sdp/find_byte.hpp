#pragma once
// Where a byte first stands in a short text. Eight bytes are compared at
// once while eight remain, then one at a time: the fields of an SDP line are
// short, where the library's search costs more in its set-up than it saves.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace pelago::sdp {

// Where `ch` first stands in `s` from `from`, or npos.
[[gnu::always_inline]] inline std::size_t find_byte(std::string_view s, char ch, std::size_t from = 0) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kTops = 0x8080808080808080ull;
    const std::uint64_t pattern = kOnes * static_cast<unsigned char>(ch);
    const std::size_t n = s.size();
    std::size_t i = from;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            std::uint64_t w = 0;
            std::memcpy(&w, s.data() + i, 8);
            w ^= pattern;
            // The first byte that is zero sets its top bit here (a borrow
            // only marks bytes after it).
            const std::uint64_t zero = (w - kOnes) & ~w & kTops;
            if (zero != 0) return i + static_cast<std::size_t>(std::countr_zero(zero) >> 3);
        }
    }
    for (; i < n; ++i)
        if (s[i] == ch) return i;
    return std::string_view::npos;
}

}  // namespace pelago::sdp
