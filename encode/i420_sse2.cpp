// BGRA to I420 with SSE2, which every x86-64 processor has: without byte
// multiplies, each channel is widened to 16 bits and weighted in pairs.

#include <emmintrin.h>

#include "encode/detail/i420_row.hpp"
#include "encode/i420.hpp"

namespace halvern::encode {
namespace {

// Per 32-bit lane, the sum of each pixel's two weighted pairs (B, G) and
// (R, A), given two vectors of two pixels' 16-bit channels each.
inline __m128i weigh4_sse2(__m128i two_pixels_a, __m128i two_pixels_b, __m128i weights) {
    __m128 a = _mm_castsi128_ps(_mm_madd_epi16(two_pixels_a, weights));
    __m128 b = _mm_castsi128_ps(_mm_madd_epi16(two_pixels_b, weights));
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Four pixels' luma as 32-bit lanes, without the 16 offset.
inline __m128i luma4_sse2(__m128i px) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i weights = _mm_setr_epi16(25, 129, 66, 0, 25, 129, 66, 0);
    return _mm_srli_epi32(weigh4_sse2(_mm_unpacklo_epi8(px, zero), _mm_unpackhi_epi8(px, zero), weights), 8);
}

// 16 pixels' luma as bytes in pixel order.
inline __m128i luma16_sse2(__m128i px0, __m128i px1, __m128i px2, __m128i px3) {
    __m128i words = _mm_packs_epi32(luma4_sse2(px0), luma4_sse2(px1));
    __m128i more = _mm_packs_epi32(luma4_sse2(px2), luma4_sse2(px3));
    return _mm_add_epi8(_mm_packus_epi16(words, more), _mm_set1_epi8(16));
}

// The rounded channel averages of the two 2x2 blocks of four columns of a row
// pair, as 16-bit words (B, G, R, A) a block.
inline __m128i block_average_sse2(__m128i top, __m128i bottom) {
    const __m128i zero = _mm_setzero_si128();
    __m128i left = _mm_add_epi16(_mm_unpacklo_epi8(top, zero), _mm_unpacklo_epi8(bottom, zero));
    __m128i right = _mm_add_epi16(_mm_unpackhi_epi8(top, zero), _mm_unpackhi_epi8(bottom, zero));
    __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(left, right), _mm_unpackhi_epi64(left, right));
    return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(2)), 2);
}

// Eight blocks' chroma as 16-bit words, signed, before the 128 offset.
inline __m128i chroma8_sse2(__m128i blocks0, __m128i blocks1, __m128i blocks2, __m128i blocks3, __m128i weights) {
    return _mm_packs_epi32(_mm_srai_epi32(weigh4_sse2(blocks0, blocks1, weights), 8),
                           _mm_srai_epi32(weigh4_sse2(blocks2, blocks3, weights), 8));
}

void row_pair_sse2(const detail::RowPair& rows, std::uint32_t width) {
    const __m128i u_weights = _mm_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0);
    const __m128i v_weights = _mm_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0);
    // Local copies: the byte stores below could alias the struct.
    const std::uint8_t *top = rows.top, *bottom = rows.bottom;
    const std::uint8_t *next_top = rows.next_top, *next_bottom = rows.next_bottom;
    std::uint8_t *y_top = rows.y_top, *y_bottom = rows.y_bottom, *u = rows.u, *v = rows.v;
    std::uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const std::size_t offset = static_cast<std::size_t>(x) * 4;
        // The line these columns of the next row pair will load (see RowPair).
        _mm_prefetch(reinterpret_cast<const char*>(next_top + offset), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(next_bottom + offset), _MM_HINT_T0);
        // Named loads, not an array: GCC copies such an array through the stack.
        const auto* t = reinterpret_cast<const __m128i*>(top + offset);
        const auto* b = reinterpret_cast<const __m128i*>(bottom + offset);
        const __m128i t0 = _mm_loadu_si128(t), t1 = _mm_loadu_si128(t + 1);
        const __m128i t2 = _mm_loadu_si128(t + 2), t3 = _mm_loadu_si128(t + 3);
        const __m128i b0 = _mm_loadu_si128(b), b1 = _mm_loadu_si128(b + 1);
        const __m128i b2 = _mm_loadu_si128(b + 2), b3 = _mm_loadu_si128(b + 3);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top + x), luma16_sse2(t0, t1, t2, t3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bottom + x), luma16_sse2(b0, b1, b2, b3));
        const __m128i k0 = block_average_sse2(t0, b0), k1 = block_average_sse2(t1, b1);
        const __m128i k2 = block_average_sse2(t2, b2), k3 = block_average_sse2(t3, b3);
        __m128i uv = _mm_packs_epi16(chroma8_sse2(k0, k1, k2, k3, u_weights), chroma8_sse2(k0, k1, k2, k3, v_weights));
        uv = _mm_add_epi8(uv, _mm_set1_epi8(static_cast<char>(0x80)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), uv);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_srli_si128(uv, 8));
    }
    detail::bgra_row_pair_scalar(rows, x, width);
}

}  // namespace

void bgra_to_i420_sse2(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                       const I420Planes& out) {
    detail::for_each_row_pair(src, src_stride, width, height, out, &row_pair_sse2);
}

}  // namespace halvern::encode
