#pragma once
// Clamping a bitrate between a minimum and a maximum. Bounds the wrong way
// round (or not numbers) are a fault of the caller, never of the input.

#include <string>

#include <fmt/format.h>

#include "media/common/fault.hpp"

namespace pelago::bwe::detail {

[[nodiscard]] inline double clamp_bitrate(double value, double min, double max) {
    if (!(min <= max)) fault(fmt::format("min > max, or either was NaN. min = {}, max = {}", min, max));
    if (value < min) return min;
    if (value > max) return max;
    return value;
}

}  // namespace pelago::bwe::detail
