#pragma once
// A rectangle within a captured frame, in pixels, and its text form
// "WxH+X+Y" (width, height, then the top-left corner).

#include <cstdint>
#include <string>

namespace halvern::capture {

struct FrameRegion {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const FrameRegion&, const FrameRegion&) = default;
};

// "300x200+10+20" for a region of 300 by 200 at (10, 20).
[[nodiscard]] std::string to_text(const FrameRegion& region);

}  // namespace halvern::capture
