// BGRA to I420 with SSE2, which every x86-64 processor has. Without byte
// multiplies each pixel is split into two pairs of 16-bit words, (B, R) and
// (G, A), which a word multiply-add weighs; the same split serves the luma of
// both rows and, added up, the chroma.

#include <emmintrin.h>

#include "encode/detail/i420_row.hpp"
#include "encode/i420.hpp"

namespace halvern::encode {
namespace {

// Four pixels' channels as 16-bit words, two a pixel in each.
struct SplitPixels {
    __m128i br;  // (B, R)
    __m128i ga;  // (G, A)
};

inline SplitPixels split_sse2(__m128i px) {
    return {_mm_and_si128(px, _mm_set1_epi32(0x00ff00ff)), _mm_srli_epi16(px, 8)};
}

// Four pixels' luma as 32-bit lanes, without the 16 offset.
inline __m128i luma4_sse2(SplitPixels p) {
    __m128i sum = _mm_add_epi32(_mm_madd_epi16(p.br, _mm_set1_epi32(25 | 66 << 16)),
                                _mm_madd_epi16(p.ga, _mm_set1_epi32(129)));
    return _mm_srli_epi32(sum, 8);
}

// What four columns of a row pair give: each row's luma and, per column, the
// channel sums of both rows.
struct ColumnSums {
    __m128i luma_top, luma_bottom;  // 32-bit lanes
    __m128i br, ga;                 // 16-bit words, as in `SplitPixels`
};

inline ColumnSums four_columns_sse2(const __m128i* top, const __m128i* bottom) {
    const SplitPixels t = split_sse2(_mm_loadu_si128(top)), b = split_sse2(_mm_loadu_si128(bottom));
    return {luma4_sse2(t), luma4_sse2(b), _mm_add_epi16(t.br, b.br), _mm_add_epi16(t.ga, b.ga)};
}

// The rounded averages of four 2x2 blocks, a block a 32-bit lane, from one
// pair of channels' column sums (both rows added) of eight columns.
inline __m128i block_average4_sse2(__m128i columns0, __m128i columns1) {
    __m128 a = _mm_castsi128_ps(columns0), b = _mm_castsi128_ps(columns1);
    __m128i sum = _mm_add_epi16(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
    return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(2)), 2);
}

// Four blocks' chroma as 32-bit lanes, signed, before the 128 offset, with
// the weights of (B, R) and of (G, A).
inline __m128i chroma4_sse2(__m128i br, __m128i ga, int br_weights, int ga_weights) {
    __m128i sum = _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(br_weights)),
                                _mm_madd_epi16(ga, _mm_set1_epi32(ga_weights)));
    return _mm_srai_epi32(sum, 8);
}

constexpr int word_pair(int low, int high) {
    return static_cast<int>((static_cast<unsigned>(low) & 0xffff) | static_cast<unsigned>(high) << 16);
}

void row_pair_sse2(const detail::RowPair& rows, std::uint32_t width) {
    constexpr int u_br = word_pair(112, -38), u_ga = word_pair(-74, 0);
    constexpr int v_br = word_pair(-18, 112), v_ga = word_pair(-94, 0);
    // A copy, not the struct itself: the byte stores below could alias it,
    // which would have every pointer read again each round.
    const auto [top, bottom, next_top, next_bottom, y_top, y_bottom, u, v] = rows;
    // `c` counts chroma columns: a pixel column is 2c, its source bytes at 8c.
    const std::size_t columns = width / 16 * 8;
    std::size_t c = 0;
    for (; c < columns; c += 8) {
        // The line these columns of the next row pair will load (see RowPair).
        _mm_prefetch(reinterpret_cast<const char*>(next_top + c * 8), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(next_bottom + c * 8), _MM_HINT_T0);
        const auto* t = reinterpret_cast<const __m128i*>(top + c * 8);
        const auto* b = reinterpret_cast<const __m128i*>(bottom + c * 8);
        // Eight columns at a time, done with as soon as they are packed, so
        // that the values fit the 16 registers. Named values, not arrays:
        // GCC copies such an array through the stack.
        const ColumnSums s0 = four_columns_sse2(t, b), s1 = four_columns_sse2(t + 1, b + 1);
        const __m128i y_top0 = _mm_packs_epi32(s0.luma_top, s1.luma_top);
        const __m128i y_bottom0 = _mm_packs_epi32(s0.luma_bottom, s1.luma_bottom);
        const __m128i br03 = block_average4_sse2(s0.br, s1.br), ga03 = block_average4_sse2(s0.ga, s1.ga);
        const __m128i u03 = chroma4_sse2(br03, ga03, u_br, u_ga), v03 = chroma4_sse2(br03, ga03, v_br, v_ga);

        const ColumnSums s2 = four_columns_sse2(t + 2, b + 2), s3 = four_columns_sse2(t + 3, b + 3);
        const __m128i y_top1 = _mm_packs_epi32(s2.luma_top, s3.luma_top);
        const __m128i y_bottom1 = _mm_packs_epi32(s2.luma_bottom, s3.luma_bottom);
        const __m128i br47 = block_average4_sse2(s2.br, s3.br), ga47 = block_average4_sse2(s2.ga, s3.ga);
        const __m128i u47 = chroma4_sse2(br47, ga47, u_br, u_ga), v47 = chroma4_sse2(br47, ga47, v_br, v_ga);

        const __m128i sixteen = _mm_set1_epi8(16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top + 2 * c),
                         _mm_add_epi8(_mm_packus_epi16(y_top0, y_top1), sixteen));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bottom + 2 * c),
                         _mm_add_epi8(_mm_packus_epi16(y_bottom0, y_bottom1), sixteen));
        const __m128i uv = _mm_xor_si128(_mm_packs_epi16(_mm_packs_epi32(u03, u47), _mm_packs_epi32(v03, v47)),
                                         _mm_set1_epi8(static_cast<char>(0x80)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + c), uv);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + c), _mm_srli_si128(uv, 8));
    }
    detail::bgra_row_pair_scalar(rows, static_cast<std::uint32_t>(2 * c), width);
}

}  // namespace

void bgra_to_i420_sse2(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                       const I420Planes& out) {
    detail::for_each_row_pair(src, src_stride, width, height, out, &row_pair_sse2);
}

}  // namespace halvern::encode
