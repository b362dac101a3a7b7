#include "encode/i420.hpp"

#include <immintrin.h>

namespace halvern::encode {
namespace {

inline std::uint8_t luma(const std::uint8_t* p) {
    int b = p[0], g = p[1], r = p[2];
    return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16);
}

// Columns [x0, width) of one row pair, two pixels at a time.
void row_pair_scalar(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t x0, std::uint32_t width,
                     std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* u, std::uint8_t* v) {
    for (std::uint32_t x = x0; x < width; x += 2) {
        const std::uint8_t* a = top + static_cast<std::size_t>(x) * 4;
        const std::uint8_t* c = bottom + static_cast<std::size_t>(x) * 4;
        y_top[x] = luma(a);
        y_top[x + 1] = luma(a + 4);
        y_bottom[x] = luma(c);
        y_bottom[x + 1] = luma(c + 4);
        int b = (a[0] + a[4] + c[0] + c[4] + 2) >> 2;
        int g = (a[1] + a[5] + c[1] + c[5] + 2) >> 2;
        int r = (a[2] + a[6] + c[2] + c[6] + 2) >> 2;
        u[x / 2] = static_cast<std::uint8_t>(((112 * b - 74 * g - 38 * r) >> 8) + 128);
        v[x / 2] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b) >> 8) + 128);
    }
}

template <class RowPair>
void convert_rows(const std::uint8_t* src, std::size_t src_stride, std::uint32_t height, const I420Planes& out,
                  RowPair&& row_pair) {
    for (std::uint32_t row = 0; row + 1 < height; row += 2) {
        const std::uint8_t* top = src + static_cast<std::size_t>(row) * src_stride;
        std::uint8_t* y_top = out.y + static_cast<std::size_t>(row) * out.y_stride;
        std::size_t c = static_cast<std::size_t>(row / 2) * out.uv_stride;
        row_pair(top, top + src_stride, y_top, y_top + out.y_stride, out.u + c, out.v + c);
    }
}

// Eight pixels' luma as 32-bit lanes: the pixel's (B, R) and (G, A) byte pairs
// as 16-bit words, weighted by one multiply-add each.
__attribute__((target("avx2"))) inline __m256i luma8(__m256i px) {
    const __m256i low_bytes = _mm256_set1_epi32(0x00ff00ff);
    const __m256i br_w = _mm256_set1_epi32((66 << 16) | 25);
    const __m256i ga_w = _mm256_set1_epi32(129);
    __m256i br = _mm256_and_si256(px, low_bytes);
    __m256i ga = _mm256_and_si256(_mm256_srli_epi32(px, 8), low_bytes);
    __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(br, br_w), _mm256_madd_epi16(ga, ga_w));
    return _mm256_add_epi32(_mm256_srli_epi32(sum, 8), _mm256_set1_epi32(16));
}

// 32 luma values in lanes of 8 as bytes in pixel order.
__attribute__((target("avx2"))) inline __m256i pack_luma(__m256i a, __m256i b, __m256i c, __m256i d) {
    __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
    return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

struct Chroma4 {
    __m256i u;
    __m256i v;
};

// The chroma of the four 2x2 blocks of eight columns of a row pair, each in
// the low 32 bits of a 64-bit lane.
__attribute__((target("avx2"))) inline Chroma4 chroma4(__m256i top, __m256i bottom) {
    const __m256i low_bytes = _mm256_set1_epi32(0x00ff00ff);
    __m256i br = _mm256_add_epi16(_mm256_and_si256(top, low_bytes), _mm256_and_si256(bottom, low_bytes));
    __m256i ga = _mm256_add_epi16(_mm256_and_si256(_mm256_srli_epi32(top, 8), low_bytes),
                                  _mm256_and_si256(_mm256_srli_epi32(bottom, 8), low_bytes));
    // Each pixel pair's sums land in the low 32 bits of its 64-bit lane.
    br = _mm256_add_epi16(br, _mm256_srli_epi64(br, 32));
    ga = _mm256_add_epi16(ga, _mm256_srli_epi64(ga, 32));
    const __m256i two = _mm256_set1_epi16(2);
    br = _mm256_srli_epi16(_mm256_add_epi16(br, two), 2);
    ga = _mm256_srli_epi16(_mm256_add_epi16(ga, two), 2);
    const __m256i low_dword = _mm256_set1_epi64x(0xffffffff);
    const __m256i bias = _mm256_set1_epi32(128);
    __m256i u = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(static_cast<int>((0xffdau << 16) | 112u))),
                                 _mm256_madd_epi16(ga, _mm256_set1_epi32(-74 & 0xffff)));
    __m256i v = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32((112 << 16) | (-18 & 0xffff))),
                                 _mm256_madd_epi16(ga, _mm256_set1_epi32(-94 & 0xffff)));
    u = _mm256_and_si256(_mm256_add_epi32(_mm256_srai_epi32(u, 8), bias), low_dword);
    v = _mm256_and_si256(_mm256_add_epi32(_mm256_srai_epi32(v, 8), bias), low_dword);
    return {u, v};
}

// 16 chroma values, four per argument as `chroma4` leaves them, as bytes in
// block order.
__attribute__((target("avx2"))) inline __m128i pack_chroma(__m256i a, __m256i b, __m256i c, __m256i d) {
    __m256i ab = _mm256_or_si256(a, _mm256_slli_epi64(b, 32));
    __m256i cd = _mm256_or_si256(c, _mm256_slli_epi64(d, 32));
    __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(ab, cd), _mm256_setzero_si256());
    __m128i low = _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, 0b1000));
    return _mm_shuffle_epi8(low, _mm_setr_epi8(0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15));
}

__attribute__((target("avx2"))) void row_pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom,
                                                     std::uint32_t width, std::uint8_t* y_top,
                                                     std::uint8_t* y_bottom, std::uint8_t* u, std::uint8_t* v) {
    std::uint32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        __m256i t[4], b[4];
        for (int i = 0; i < 4; ++i) {
            t[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + (static_cast<std::size_t>(x) + 8 * i) * 4));
            b[i] = _mm256_loadu_si256(
                reinterpret_cast<const __m256i*>(bottom + (static_cast<std::size_t>(x) + 8 * i) * 4));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_top + x),
                            pack_luma(luma8(t[0]), luma8(t[1]), luma8(t[2]), luma8(t[3])));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_bottom + x),
                            pack_luma(luma8(b[0]), luma8(b[1]), luma8(b[2]), luma8(b[3])));
        Chroma4 c0 = chroma4(t[0], b[0]), c1 = chroma4(t[1], b[1]);
        Chroma4 c2 = chroma4(t[2], b[2]), c3 = chroma4(t[3], b[3]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), pack_chroma(c0.u, c1.u, c2.u, c3.u));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), pack_chroma(c0.v, c1.v, c2.v, c3.v));
    }
    row_pair_scalar(top, bottom, x, width, y_top, y_bottom, u, v);
}

}  // namespace

void bgra_to_i420_scalar(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
                         std::uint32_t height, const I420Planes& out) {
    convert_rows(src, src_stride, height, out,
                 [width](const std::uint8_t* t, const std::uint8_t* b, std::uint8_t* yt, std::uint8_t* yb,
                         std::uint8_t* u, std::uint8_t* v) { row_pair_scalar(t, b, 0, width, yt, yb, u, v); });
}

void bgra_to_i420_avx2(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                       const I420Planes& out) {
    convert_rows(src, src_stride, height, out,
                 [width](const std::uint8_t* t, const std::uint8_t* b, std::uint8_t* yt, std::uint8_t* yb,
                         std::uint8_t* u, std::uint8_t* v) { row_pair_avx2(t, b, width, yt, yb, u, v); });
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

void bgra_to_i420(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                  const I420Planes& out) {
    if (has_avx2()) {
        bgra_to_i420_avx2(src, src_stride, width, height, out);
    } else {
        bgra_to_i420_scalar(src, src_stride, width, height, out);
    }
}

}  // namespace halvern::encode
