#pragma once
// The row pair walk shared by every version, and the plain formulas for one
// row pair, which the vectorised versions use as the tail they do not cover.

#include <cstddef>
#include <cstdint>

#include "encode/i420.hpp"

namespace halvern::encode::detail {

// One row pair: its two source rows, the source rows of the pair after it
// and its destination rows. The vector versions fetch the next pair's lines
// into the cache while they work on this one: the processor's own prefetch
// loses track of two rows read side by side that jump ahead every pair, and
// the loads then wait on memory. The last pair names its own rows as the
// next, so that fetching ahead never leaves the picture.
struct RowPair {
    const std::uint8_t* top = nullptr;
    const std::uint8_t* bottom = nullptr;
    const std::uint8_t* next_top = nullptr;
    const std::uint8_t* next_bottom = nullptr;
    std::uint8_t* y_top = nullptr;
    std::uint8_t* y_bottom = nullptr;
    std::uint8_t* u = nullptr;
    std::uint8_t* v = nullptr;
};

// Columns [x0, width) of one row pair (x0 and width even), two pixels at a
// time: both rows' luma and the pair's chroma.
void bgra_row_pair_scalar(const RowPair& rows, std::uint32_t x0, std::uint32_t width);

// Calls `row_pair(rows, width)` for each row pair, top to bottom.
template <class RowPairFn>
void for_each_row_pair(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                       const I420Planes& out, RowPairFn&& row_pair) {
    for (std::uint32_t row = 0; row + 1 < height; row += 2) {
        RowPair rows;
        rows.top = src + static_cast<std::size_t>(row) * src_stride;
        rows.bottom = rows.top + src_stride;
        rows.next_top = row + 3 < height ? rows.bottom + src_stride : rows.top;
        rows.next_bottom = row + 3 < height ? rows.next_top + src_stride : rows.bottom;
        rows.y_top = out.y + static_cast<std::size_t>(row) * out.y_stride;
        rows.y_bottom = rows.y_top + out.y_stride;
        const std::size_t c = static_cast<std::size_t>(row / 2) * out.uv_stride;
        rows.u = out.u + c;
        rows.v = out.v + c;
        row_pair(rows, width);
    }
}

}  // namespace halvern::encode::detail
