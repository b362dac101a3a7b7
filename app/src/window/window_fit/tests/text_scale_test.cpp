// The sizes for a text scale against the figures the window must meet.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/src/window/window_fit/text_scale.hpp"

namespace halvern::app::window_fit {
namespace {

TEST(TextScale, ThePagesScaleAndTheTarget) {
    EXPECT_EQ(page_text_scale(1.5, 1.5), 1.0);
    EXPECT_EQ(page_text_scale(1.875, 1.5), 1.25);
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        EXPECT_FALSE(page_text_scale(bad, 1.5)) << bad;
        // Windows' text size still decides.
        EXPECT_EQ(target_scale(bad, 1.5, {false, 125}).scale, 1.25);
    }
    EXPECT_EQ(target_scale(1.5, 1.5, {false, std::nullopt}).scale, 1.0);
    EXPECT_EQ(target_scale(1.0, 1.0, {false, 300}).scale, 2.25);
    EXPECT_TRUE(target_scale(1.3, 1.0, {false, 125}).differs);    // 1.30 against 1.25
    EXPECT_FALSE(target_scale(1.27, 1.0, {false, 125}).differs);  // within 0.02
    // Unread: the page decides, and nothing is compared; neither: nothing.
    auto unread = target_scale(1.875, 1.5, {true, std::nullopt});
    EXPECT_EQ(unread.scale, 1.25);
    EXPECT_FALSE(unread.differs);
    EXPECT_FALSE(target_scale(0, 1.5, {true, std::nullopt}).scale);
}

TEST(TextScale, SizesWithinTheRoomAndNeverBelowTheBase) {
    Place roomy{2560, 1400, 1.0, 1000, 700, 990, 660};
    auto room = room_on_monitor(roomy);
    EXPECT_EQ(room.width, 2560);
    EXPECT_EQ(room.height, 1400 - 40 + 5);
    auto at125 = sizes_for(1.25, room);
    EXPECT_EQ(at125.least, (Size{425, 600}));
    EXPECT_EQ(at125.size, (Size{500, 750}));
    auto at225 = sizes_for(2.25, room);
    EXPECT_EQ(at225.least, (Size{765, 1080}));
    // A small monitor holds the sizes to its room, never below 340 x 480.
    Place small{700, 500, 1.0, 800, 560, 780, 530};
    auto tight = sizes_for(2.25, room_on_monitor(small));
    EXPECT_EQ(tight.least, (Size{700, 480}));
    // A frame wider than the work area leaves no room rather than wrapping.
    Place odd{-10, 100, 2.0, 10, 5000, 20, 10};
    auto none = room_on_monitor(odd);
    EXPECT_EQ(none.width, 0);
    EXPECT_EQ(none.height, 0);
    EXPECT_EQ(sizes_for(1.5, none).least, (Size{340, 480}));
    // Logical pixels on a scaled monitor.
    Place hidpi{3000, 1800, 1.5, 0, 0, 0, 0};
    EXPECT_EQ(room_on_monitor(hidpi).width, 2000);
}

}  // namespace
}  // namespace halvern::app::window_fit
