#pragma once
// The area of a rectangle that a set of rectangles covers, overlaps counted
// once, exactly, in 64-bit integers. `covered_area` sweeps a line across
// the compressed x-coordinates and keeps, in a segment tree over the
// compressed y-coordinates, how often each stretch is covered and how long
// the covered part is: O(n log n) for n rectangles. `covered_area_by_grid`
// tests every cell of the grid the coordinates make against every
// rectangle, O(n³): the oracle of the tests and the benchmark's floor.

#include <cstdint>
#include <span>
#include <vector>

namespace halvern::app::driver_hint {

struct Rect {
    std::int64_t left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// Each rectangle clipped to `within`; those left empty are dropped.
[[nodiscard]] std::vector<Rect> clip_to(const Rect& within, std::span<const Rect> rects);

// The area of `within` that `rects` cover (clipped first).
[[nodiscard]] std::int64_t covered_area(const Rect& within, std::span<const Rect> rects);
[[nodiscard]] std::int64_t covered_area_by_grid(const Rect& within, std::span<const Rect> rects);

// (A - covered) * 100 / A, rounded down; 0 for an empty rectangle.
[[nodiscard]] std::uint32_t visible_pct(const Rect& within, std::int64_t covered);

}  // namespace halvern::app::driver_hint
