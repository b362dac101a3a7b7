#pragma once
// The kind of keyframe request a receiver sends or a sender is asked for.

#include <cstdint>

namespace pelago::streams {

enum class KeyframeRequestKind : std::uint8_t { Pli, Fir };

}  // namespace pelago::streams
