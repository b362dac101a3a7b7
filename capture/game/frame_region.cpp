/*
 * Puts the size before the corner, the reverse of the struct's field order.
 */
#include "capture/game/frame_region.hpp"

#include <fmt/format.h>

namespace halvern::capture {

std::string to_text(const FrameRegion& region) {
    return fmt::format("{}x{}+{}+{}", region.width, region.height, region.x, region.y);
}

}  // namespace halvern::capture
