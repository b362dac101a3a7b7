#pragma once
// The plain formulas for one row pair, shared by every version as the tail
// the vectors do not cover.

#include <cstddef>
#include <cstdint>

#include "encode/i420.hpp"

namespace halvern::encode::detail {

// Columns [x0, width) of one row pair (x0 and width even), two pixels at a
// time: both rows' luma and the pair's chroma.
void bgra_row_pair_scalar(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t x0,
                          std::uint32_t width, std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* u,
                          std::uint8_t* v);

// Calls `row_pair(top, bottom, width, y_top, y_bottom, u, v)` for each row pair.
template <class RowPair>
void for_each_row_pair(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                       const I420Planes& out, RowPair&& row_pair) {
    for (std::uint32_t row = 0; row + 1 < height; row += 2) {
        const std::uint8_t* top = src + static_cast<std::size_t>(row) * src_stride;
        std::uint8_t* y_top = out.y + static_cast<std::size_t>(row) * out.y_stride;
        std::size_t c = static_cast<std::size_t>(row / 2) * out.uv_stride;
        row_pair(top, top + src_stride, width, y_top, y_top + out.y_stride, out.u + c, out.v + c);
    }
}

}  // namespace halvern::encode::detail
