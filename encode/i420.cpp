/*
 * Converts pairs of BGRA rows into two luma rows and one row each of U and V, one pixel at a time.
 * The scalar entry point runs the row-pair routine from column 0, while the vector versions call
 * it for the columns left after their last full step. The dispatcher picks a vector version on its
 * first call and keeps it.
 */
#include "encode/i420.hpp"

#include "encode/detail/i420_row.hpp"

namespace halvern::encode {
namespace detail {

namespace {
inline std::uint8_t luma(const std::uint8_t* p) {
    int b = p[0], g = p[1], r = p[2];
    // White gives 56100 >> 8 = 219, plus 16 = 235; black gives 16.
    return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16);
}
}  // namespace

// `x0` and `width` are pixel columns and must be even, as each round writes two lumas a row.
void bgra_row_pair_scalar(const RowPair& rows, std::uint32_t x0, std::uint32_t width) {
    for (std::uint32_t x = x0; x < width; x += 2) {
        const std::uint8_t* a = rows.top + static_cast<std::size_t>(x) * 4;
        const std::uint8_t* c = rows.bottom + static_cast<std::size_t>(x) * 4;
        rows.y_top[x] = luma(a);
        rows.y_top[x + 1] = luma(a + 4);
        rows.y_bottom[x] = luma(c);
        rows.y_bottom[x + 1] = luma(c + 4);
        int b = (a[0] + a[4] + c[0] + c[4] + 2) >> 2;
        int g = (a[1] + a[5] + c[1] + c[5] + 2) >> 2;
        int r = (a[2] + a[6] + c[2] + c[6] + 2) >> 2;
        // The weights sum to zero, so grey gives exactly 128.
        rows.u[x / 2] = static_cast<std::uint8_t>(((112 * b - 74 * g - 38 * r) >> 8) + 128);
        rows.v[x / 2] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b) >> 8) + 128);
    }
}

}  // namespace detail

void bgra_to_i420_scalar(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
                         std::uint32_t height, const I420Planes& out) {
    detail::for_each_row_pair(src, src_stride, width, height, out,
                              [](const detail::RowPair& rows, std::uint32_t w) {
                                  detail::bgra_row_pair_scalar(rows, 0, w);
                              });
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

void bgra_to_i420(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                  const I420Planes& out) {
    using Convert = void (*)(const std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t, const I420Planes&);
    static const Convert chosen = has_avx2() ? &bgra_to_i420_avx2 : &bgra_to_i420_sse2;
    chosen(src, src_stride, width, height, out);
}

}  // namespace halvern::encode
