#include <gtest/gtest.h>

#include <limits>

#include "capture/game/frame_region.hpp"

namespace halvern::capture {
namespace {

TEST(FrameRegionText, WidthHeightThenCorner) {
    EXPECT_EQ(to_text(FrameRegion{10, 20, 300, 200}), "300x200+10+20");
    EXPECT_EQ(to_text(FrameRegion{}), "0x0+0+0");
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(to_text(FrameRegion{max, 1, max, 7}), "4294967295x7+4294967295+1");
}

}  // namespace
}  // namespace halvern::capture
