// The keyboard repeat settings read from a private X server whose
// auto-repeat the test sets, and the nearest settings for the server's
// milliseconds.

#include <gtest/gtest.h>

#include "platform/keyboard_repeat.hpp"
#include "platform/testing/xvfb.hpp"

// Xlib's macros (None, Bool) come after every other header.
#include <X11/XKBlib.h>

namespace halvern::platform {
namespace {

TEST(KeyboardRepeatSettings, NearestSettingForTheServersMilliseconds) {
    struct Row {
        std::uint32_t ms;
        std::int32_t delay;
        std::uint32_t speed;  // for `ms` as the interval
    };
    const Row rows[] = {
        {0, 0, 31},  {33, 0, 31}, {40, 0, 25},  {100, 0, 8},  {124, 0, 6},     {250, 0, 2}, {300, 0, 1},
        {374, 0, 0}, {375, 1, 0}, {400, 1, 0},  {660, 2, 0},  {1000, 3, 0},    {60000, 3, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(delay_setting_for(r.ms), r.delay) << r.ms;
        EXPECT_EQ(speed_setting_for(r.ms), r.speed) << r.ms;
    }
}

TEST(KeyboardRepeatSettings, FollowTheServerAsItChanges) {
    auto server = Xvfb::start("640x480x24");
    if (!server) GTEST_SKIP() << "Xvfb is not available";
    ::Display* owner = XOpenDisplay(server->display().c_str());
    ASSERT_NE(owner, nullptr);
    auto opened = open_x11_keyboard_repeat(server->display());
    ASSERT_TRUE(opened) << opened.error().display();
    KeyboardRepeat& keyboard = **opened;
    struct Row {
        unsigned delay_ms, interval_ms;
        std::int32_t delay;
        std::uint32_t speed;
    };
    for (const Row& r : {Row{660, 40, 2, 25}, Row{250, 400, 0, 0}, Row{1000, 33, 3, 31}, Row{500, 100, 1, 8}}) {
        ASSERT_TRUE(XkbSetAutoRepeatRate(owner, XkbUseCoreKbd, r.delay_ms, r.interval_ms));
        XSync(owner, False);
        EXPECT_EQ(keyboard.keyboard_delay().value(), r.delay) << r.delay_ms;
        EXPECT_EQ(keyboard.keyboard_speed().value(), r.speed) << r.interval_ms;
    }
    XCloseDisplay(owner);

    // A server that is gone answers an error, not a setting.
    server->kill();
    EXPECT_FALSE(keyboard.keyboard_delay());
    EXPECT_FALSE(keyboard.keyboard_speed());
}

}  // namespace
}  // namespace halvern::platform
