#pragma once
// Pieces of one line for the fast reader's line readers: fields found in a
// line's text, plain numbers read eight bytes at a time, and texts borrowed
// into the model.
//
// The fast reader hands its readers only lines of a text it has checked to
// be ASCII, standing in the room of the attribute list they are read into,
// which holds `kRoomSpare` bytes after the section's text: so a reader may
// load a word, or a block of sixteen bytes, from anywhere in its line and
// mask off what lies past the line's end.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "media/sdp/find_byte.hpp"
#include "media/sdp/number.hpp"
#include "media/sdp/text.hpp"

namespace pelago::sdp::pc {

// The spare bytes after a section's text in its list's room.
inline constexpr std::size_t kRoomSpare = 64;

// The text from `pos` (which must be within `s`) for at most `n` bytes:
// substr without its range check, for positions the readers found in `s`.
[[gnu::always_inline]] inline std::string_view part(std::string_view s, std::size_t pos,
                                                    std::size_t n = std::string_view::npos) {
    return {s.data() + pos, std::min(n, s.size() - pos)};
}

// Whether `t` starts with the literal, or is it.
template <std::size_t N>
[[gnu::always_inline]] inline bool starts(std::string_view t, const char (&lit)[N]) {
    return t.size() >= N - 1 && std::memcmp(t.data(), lit, N - 1) == 0;
}
template <std::size_t N>
[[gnu::always_inline]] inline bool is(std::string_view t, const char (&lit)[N]) {
    return t.size() == N - 1 && std::memcmp(t.data(), lit, N - 1) == 0;
}

// The text before the space at `sp` in `token`, after it in `rest`; false
// when there is no space (npos) or nothing before it.
[[gnu::always_inline]] inline bool split_at_space(std::string_view s, std::size_t sp, std::string_view& token,
                                                   std::string_view& rest) {
    if (sp == std::string_view::npos || sp == 0) return false;
    token = part(s, 0, sp);
    rest = part(s, sp + 1);
    return true;
}

// `split_at_space` at the first space of any text.
[[gnu::always_inline]] inline bool token_then_space(std::string_view s, std::string_view& token,
                                                     std::string_view& rest) {
    return split_at_space(s, find_byte(s, ' '), token, rest);
}

// ---- texts in a room (the readers' lines, see above)

// Where `ch` first stands in `s` from `from`, or npos: sixteen bytes at a
// time, reading past the end into the room's spare bytes.
[[gnu::always_inline]] inline std::size_t find_in_room(std::string_view s, char ch, std::size_t from = 0) {
    const std::size_t n = s.size();
#if defined(__SSE2__)
    const __m128i pattern = _mm_set1_epi8(ch);
    for (std::size_t i = from; i < n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        const auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, pattern)));
        if (hits != 0) {
            const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(hits));
            return at < n ? at : std::string_view::npos;
        }
    }
    return std::string_view::npos;
#else
    return find_byte(s, ch, from);
#endif
}

// Whether a blank (a space or any byte below it) stands in `s`.
[[gnu::always_inline]] inline bool has_blank_in_room(std::string_view s) {
    const std::size_t n = s.size();
#if defined(__SSE2__)
    const __m128i above_space = _mm_set1_epi8(' ' + 1);
    for (std::size_t i = 0; i < n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        // A byte below "!" is one the maximum with "!" changes.
        auto blanks = static_cast<unsigned>(~_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, above_space), v))) & 0xFFFFu;
        if (n - i < 16) blanks &= (1u << (n - i)) - 1;
        if (blanks != 0) return true;
    }
    return false;
#else
    for (char ch : s)
        if (static_cast<unsigned char>(ch) <= ' ') return true;
    return false;
#endif
}

// `token_then_space` for a text in a room.
[[gnu::always_inline]] inline bool token_then_space_in_room(std::string_view s, std::string_view& token,
                                                             std::string_view& rest) {
    return split_at_space(s, find_in_room(s, ' '), token, rest);
}

// ---- words

// Eight bytes from `p`, the first lowest.
[[gnu::always_inline]] inline std::uint64_t load8(const char* p) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

// The bytes from `p` up to `end`, at most eight, as one word, the first
// lowest and zeros after `end` (see above for what may be loaded).
[[gnu::always_inline]] inline std::uint64_t load_field(const char* p, const char* end) {
    const auto have = static_cast<std::size_t>(end - p);
    const std::uint64_t w = load8(p);
    return have >= 8 ? w : w & ((std::uint64_t{1} << (8 * have)) - 1);
}

// The top bit of each byte of an ASCII word that is no digit.
[[gnu::always_inline]] constexpr std::uint64_t non_digits(std::uint64_t w) {
    constexpr std::uint64_t kTops = 0x8080808080808080ull;
    // Each byte below 0x80: with its top bit set, taking 0x30 leaves the top
    // bit set just when the byte is at least "0", and adding 0x46 sets it
    // just when the byte is above "9"; neither carries into the next byte.
    const std::uint64_t at_least_zero = (w | kTops) - 0x3030303030303030ull;
    const std::uint64_t above_nine = w + 0x4646464646464646ull;
    return (~at_least_zero | above_nine) & kTops;
}

// How many digits the word starts with (eight when it holds nothing else).
[[gnu::always_inline]] constexpr unsigned leading_digits(std::uint64_t w) {
    return static_cast<unsigned>(std::countr_zero(non_digits(w))) >> 3;
}

// The number the word's first `n` digits write, `n` from 1 to `kMax` (at
// most 8).
template <unsigned kMax = 8>
[[gnu::always_inline]] constexpr std::uint32_t digits_value(std::uint64_t w, unsigned n) {
    static_assert(kMax >= 1 && kMax <= 8);
    // The digits' values moved to the top of the word: the zeros shifted in
    // below them are leading zeros of a number of four or eight digits,
    // whose pairs, then fours, then the whole are summed by multiplying.
    if constexpr (kMax <= 4) {
        std::uint32_t v = (static_cast<std::uint32_t>(w) & 0x0F0F0F0Fu) << (32 - 8 * n);
        v = (v * 10 + (v >> 8)) & 0x00FF00FFu;
        return (v * 100 + (v >> 16)) & 0xFFFFu;
    } else {
        std::uint64_t v = (w & 0x0F0F0F0F0F0F0F0Full) << (64 - 8 * n);
        v = (v * 2561) >> 8;
        v = ((v & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
        return static_cast<std::uint32_t>(((v & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32);
    }
}

// The byte `i` (below 8) of a word.
[[gnu::always_inline]] constexpr char byte_at(std::uint64_t w, unsigned i) {
    return static_cast<char>(static_cast<unsigned char>(w >> (8 * i)));
}

// A plain number of one to `kMax` digits at the start of `s` (`kMax` at
// most 8), followed by `stop` or the end of `s` when `stop` is NUL; its
// length in `len`. Anything else, a sign or an empty field among it, is
// refused: the grammar reads those forms.
template <unsigned kMax>
[[gnu::always_inline]] inline bool plain_number(std::string_view s, char stop, std::uint32_t& value, unsigned& len) {
    static_assert(kMax >= 1 && kMax <= 8);
    const std::uint64_t w = load_field(s.data(), s.data() + s.size());
    const unsigned n = leading_digits(w);
    if (n == 0 || n > kMax || n > s.size()) return false;
    if (n < s.size() ? s[n] != stop : stop != '\0') return false;
    value = digits_value<kMax>(w, n);
    len = n;
    return true;
}

// ---- numbers of a whole field

// Whether every byte of `s` is an ASCII digit, and there is one.
[[gnu::always_inline]] inline bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return true;
}

// The field `s` as an unsigned number, as the grammar reads it.
template <class T>
[[gnu::always_inline]] inline bool number_of(std::string_view s, T& out) {
    // Plain digits that cannot overflow, the usual case, read directly;
    // anything else goes through the general reader.
    constexpr std::size_t kSafeDigits = std::numeric_limits<T>::digits10 + (sizeof(T) < 8 ? 1 : 0);
    if (!s.empty() && s.size() <= kSafeDigits) {
        std::uint64_t value = 0;
        std::size_t i = 0;
        for (; i < s.size(); ++i) {
            const auto d = static_cast<unsigned>(s[i] - '0');
            if (d > 9) break;
            value = value * 10 + d;
        }
        if (i == s.size() && value <= std::numeric_limits<T>::max()) {
            out = static_cast<T>(value);
            return true;
        }
    }
    auto v = parse_unsigned<T>(s);
    if (!v) return false;
    out = *v;
    return true;
}

// ---- texts

// The `n` bytes at `from` written at `to`. A short text, as most fields
// are, goes as two fixed-size moves that may overlap, without a call.
[[gnu::always_inline]] inline void copy_bytes(char* to, const char* from, std::size_t n) {
    if (n >= 8 && n <= 16) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n < 4) {
        for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
        std::memcpy(to, from, n);
    }
}

// `out` made the text `v`, which stands in the room of the attribute list
// the record is read into: it is borrowed, not copied.
[[gnu::always_inline]] inline void set_text(Text& out, std::string_view v) { out = Text::borrowed(v); }

// The same for a text the model keeps as a string of its own: written
// straight in, without the general assignment's checks for overlap.
[[gnu::always_inline]] inline void set_text(std::string& out, std::string_view v) {
    out.resize_and_overwrite(v.size(), [v](char* p, std::size_t) {
        copy_bytes(p, v.data(), v.size());
        return v.size();
    });
}

}  // namespace pelago::sdp::pc
