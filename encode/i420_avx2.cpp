// BGRA to I420 with AVX2, multiplying bytes rather than widening them: one
// byte multiply-add gives each pixel two 16-bit partial sums, a word
// multiply-add joins them. Every partial sum and every total fits a signed
// 16-bit word, so the sums stay exact.

#include <immintrin.h>

#include "encode/detail/i420_row.hpp"
#include "encode/i420.hpp"

namespace halvern::encode {
namespace {

// One pixel's luma sum as two 16-bit partial sums. The byte multiply-add
// takes one operand as unsigned and the other as signed bytes: the weights go
// in as unsigned, where green's 129 fits, and each channel as a signed byte
// less 128. That takes 220 x 128 = 110 x 256 off the sum, which the shift by 8
// keeps whole, and keeps each partial sum, at most 154 x 128 away from zero,
// clear of saturation.
__attribute__((target("avx2"))) inline __m256i luma_pairs_avx2(__m256i px) {
    const __m256i weights = _mm256_set1_epi32(static_cast<int>(25u | 129u << 8 | 66u << 16));
    return _mm256_maddubs_epi16(weights, _mm256_xor_si256(px, _mm256_set1_epi8(static_cast<char>(0x80))));
}

// The sums of neighbouring 16-bit words of `a` and of `b`, in the order a
// horizontal add gives them (per lane, a's four, then b's). The horizontal add
// is one instruction but several micro-operations on the shuffle unit; a word
// multiply-add by one and a pack take less time for one more instruction.
__attribute__((target("avx2"))) inline __m256i add_pairs_avx2(__m256i a, __m256i b) {
    const __m256i one = _mm256_set1_epi16(1);
    return _mm256_packs_epi32(_mm256_madd_epi16(a, one), _mm256_madd_epi16(b, one));
}

// 32 pixels' luma as bytes in pixel order.
__attribute__((target("avx2"))) inline __m256i luma32_avx2(__m256i px0, __m256i px1, __m256i px2, __m256i px3) {
    __m256i a = _mm256_srai_epi16(add_pairs_avx2(luma_pairs_avx2(px0), luma_pairs_avx2(px1)), 8);
    __m256i b = _mm256_srai_epi16(add_pairs_avx2(luma_pairs_avx2(px2), luma_pairs_avx2(px3)), 8);
    __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(a, b), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    return _mm256_add_epi8(bytes, _mm256_set1_epi8(16 + 110));
}

// The rounded channel averages of the four 2x2 blocks of eight columns of a
// row pair, as 16-bit words (B, G, R, A) a block, two blocks a lane.
__attribute__((target("avx2"))) inline __m256i block_average_avx2(__m256i top, __m256i bottom) {
    // Each channel of two neighbouring pixels side by side, so that a byte
    // multiply-add by one sums them.
    const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                           0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i ones = _mm256_set1_epi8(1);
    __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(top, pairs), ones),
                                   _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, pairs), ones));
    // (sum x 2^13 + 2^14) >> 15, the rounding multiply, is (sum + 2) >> 2.
    return _mm256_mulhrs_epi16(sum, _mm256_set1_epi16(1 << 13));
}

// One chroma plane's 16 values (signed, before the 128 offset) from the
// block averages packed as bytes, each block's weights (B, G, R, A).
__attribute__((target("avx2"))) inline __m256i chroma16_avx2(__m256i blocks01, __m256i blocks23, __m256i weights) {
    return _mm256_srai_epi16(
        add_pairs_avx2(_mm256_maddubs_epi16(blocks01, weights), _mm256_maddubs_epi16(blocks23, weights)), 8);
}

__attribute__((target("avx2"))) void row_pair_avx2(const detail::RowPair& rows, std::uint32_t width) {
    const __m256i u_weights = _mm256_set1_epi32(static_cast<int>(112u | (-74 & 0xff) << 8 | (-38 & 0xff) << 16));
    const __m256i v_weights = _mm256_set1_epi32(static_cast<int>((-18 & 0xff) | (-94 & 0xff) << 8 | 112u << 16));
    // After the packs below, a lane holds blocks out of order; these put
    // blocks 0..15 of U in the low half and of V in the high half.
    const __m256i block_order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                                 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    // A copy, not the struct itself: the byte stores below could alias it,
    // which would have every pointer read again each round.
    const auto [top, bottom, next_top, next_bottom, y_top, y_bottom, u, v] = rows;
    // One index for every plane: `c` counts chroma columns, so a pixel
    // column is 2c, its source bytes at 8c.
    const std::size_t columns = width / 32 * 16;
    std::size_t c = 0;
    for (; c < columns; c += 16) {
        // The lines these columns of the next row pair will load (see RowPair).
        _mm_prefetch(reinterpret_cast<const char*>(next_top + c * 8), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(next_top + c * 8 + 64), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(next_bottom + c * 8), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(next_bottom + c * 8 + 64), _MM_HINT_T0);
        // Named loads, not an array: GCC copies such an array through the stack.
        const auto* t = reinterpret_cast<const __m256i*>(top + c * 8);
        const auto* b = reinterpret_cast<const __m256i*>(bottom + c * 8);
        const __m256i t0 = _mm256_loadu_si256(t), t1 = _mm256_loadu_si256(t + 1);
        const __m256i t2 = _mm256_loadu_si256(t + 2), t3 = _mm256_loadu_si256(t + 3);
        const __m256i b0 = _mm256_loadu_si256(b), b1 = _mm256_loadu_si256(b + 1);
        const __m256i b2 = _mm256_loadu_si256(b + 2), b3 = _mm256_loadu_si256(b + 3);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_top + 2 * c), luma32_avx2(t0, t1, t2, t3));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_bottom + 2 * c), luma32_avx2(b0, b1, b2, b3));

        // Lanes: blocks (0, 1, 4, 5 | 2, 3, 6, 7) and (8, 9, 12, 13 | 10, 11, 14, 15).
        __m256i blocks01 = _mm256_packus_epi16(block_average_avx2(t0, b0), block_average_avx2(t1, b1));
        __m256i blocks23 = _mm256_packus_epi16(block_average_avx2(t2, b2), block_average_avx2(t3, b3));
        __m256i uv = _mm256_packs_epi16(chroma16_avx2(blocks01, blocks23, u_weights),
                                        chroma16_avx2(blocks01, blocks23, v_weights));
        uv = _mm256_xor_si256(uv, _mm256_set1_epi8(static_cast<char>(0x80)));
        // Quarters: U of lane 0, V of lane 0, U of lane 1, V of lane 1.
        uv = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(uv, 0b11011000), block_order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + c), _mm256_castsi256_si128(uv));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + c), _mm256_extracti128_si256(uv, 1));
    }
    // Clear the upper halves before leaving for code without AVX: left in
    // use, they slow every later SSE instruction (the encoder's among them)
    // to a crawl. GCC leaves this out before a call it can see into, such as
    // the tail below when one unity batch holds both files.
    _mm256_zeroupper();
    detail::bgra_row_pair_scalar(rows, static_cast<std::uint32_t>(2 * c), width);
}

}  // namespace

void bgra_to_i420_avx2(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                       const I420Planes& out) {
    detail::for_each_row_pair(src, src_stride, width, height, out, &row_pair_avx2);
}

}  // namespace halvern::encode
