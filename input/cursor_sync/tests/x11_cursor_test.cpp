#include <gtest/gtest.h>

#include "input/cursor_sync/tests/x11_cursor_window.hpp"
#include "platform/cursor.hpp"
#include "platform/testing/xvfb.hpp"

namespace halvern::input {
namespace {

TEST(X11Cursor, PositionShapeAndABlankCursorReadsHidden) {
    auto server = platform::Xvfb::start("1280x720x24");
    if (!server) GTEST_SKIP() << "Xvfb is not available";
    testing::CursorWindow window(server->display());
    ASSERT_TRUE(window.ok());
    auto cursor = platform::open_x11_cursor(server->display());
    ASSERT_TRUE(cursor.has_value()) << cursor.error().display();
    EXPECT_EQ((*cursor)->screen_size(), (platform::ScreenSize{1280, 720}));

    window.font_cursor(68);  // XC_left_ptr
    auto first = (*cursor)->cursor();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->x, 100);
    EXPECT_EQ(first->y, 120);
    EXPECT_TRUE(first->visible);
    window.font_cursor(152);  // XC_xterm
    auto second = (*cursor)->cursor();
    EXPECT_TRUE(second->visible);
    EXPECT_NE(second->shape, first->shape);
    window.blank_cursor();
    EXPECT_FALSE((*cursor)->cursor()->visible);

    auto settings = (*cursor)->pointer_settings();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->speed, 10u);
    EXPECT_GT(settings->dpi, 0u);
}

}  // namespace
}  // namespace halvern::input
