#include "base/quote.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvern::base {

namespace {

// The C1 control characters U+0080 to U+009F (0xC2 0x80 to 0xC2 0x9F): the
// second byte, or 0 when `i` does not start one.
unsigned c1_at(std::string_view text, std::size_t i) {
    if (static_cast<unsigned char>(text[i]) != 0xC2 || i + 1 >= text.size()) return 0;
    auto next = static_cast<unsigned char>(text[i + 1]);
    return next >= 0x80 && next <= 0x9F ? next : 0;
}

bool is_c0_or_del(unsigned char u) { return u < 0x20 || u == 0x7f; }

void escape(std::string& out, std::string_view text, bool literal) {
    if (out.empty()) out.reserve(text.size() + 2);
    if (literal) out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        auto u = static_cast<unsigned char>(c);
        if (unsigned c1 = c1_at(text, i)) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c1);
            ++i;
            continue;
        }
        switch (c) {
            case '"':
                out += literal ? "\\\"" : "\"";
                break;
            case '\\':
                out += literal ? "\\\\" : "\\";
                break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (is_c0_or_del(u)) {
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", u);
                } else {
                    out += c;
                }
        }
    }
    if (literal) out += '"';
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out;
    escape(out, text, true);
    return out;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    escape(out, text, false);
    return out;
}

void append_quoted(std::string& out, std::string_view text) { escape(out, text, true); }

void append_escaped_controls(std::string& out, std::string_view text) { escape(out, text, false); }

bool has_controls(std::string_view text) {
    // Every log line's message passes here: a step of many bytes at a time
    // while none of them can start a control (below 0x20, DEL, or 0xC2, the
    // first byte of a C1 control), byte by byte from a step that might.
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x1f);
    const __m128i del = _mm_set1_epi8(0x7f);
    const __m128i c1 = _mm_set1_epi8(static_cast<char>(0xc2));
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i below_space = _mm_cmpeq_epi8(_mm_min_epu8(v, space), v);
        const __m128i suspect = _mm_or_si128(below_space, _mm_or_si128(_mm_cmpeq_epi8(v, del), _mm_cmpeq_epi8(v, c1)));
        if (_mm_movemask_epi8(suspect) != 0) break;
    }
#else
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        const bool below_space = ((w - 0x20 * kOnes) & ~w & kHighs) != 0;
        if (below_space || has_zero_byte(w ^ (0x7f * kOnes)) || has_zero_byte(w ^ (0xc2 * kOnes))) break;
    }
#endif
    for (; i < text.size(); ++i) {
        if (is_c0_or_del(static_cast<unsigned char>(text[i])) || c1_at(text, i) != 0) return true;
    }
    return false;
}

}  // namespace halvern::base
