// The X11 window layer's reads for the diagnostics of a button change, on a
// private server: the buttons the server holds down (pressed through XTest),
// WM_CLASS, the window tree and the capture window X does not keep.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/input_windows.hpp"
#include "platform/system_input.hpp"
#include "platform/testing/x11_draw.hpp"
#include "platform/testing/xvfb.hpp"

namespace halvern::platform {
namespace {

TEST(X11InputWindows, ButtonsClassesTreeAndCapture) {
    auto server = Xvfb::start("640x480x24");
    if (!server) GTEST_SKIP() << "Xvfb is not available";
    XDraw draw(server->display());
    ASSERT_TRUE(draw.ok());
    auto opened = open_x11_input_windows(server->display());
    ASSERT_TRUE(opened) << opened.error().display();
    InputWindows& windows = **opened;
    auto injection = open_xtest_injection(server->display());
    ASSERT_TRUE(injection) << injection.error().display();

    const WindowId game = draw.window(100, 100, 300, 200, 0x336699);
    const WindowId canvas = draw.child(game, 10, 10, 200, 100, 0x996633);
    const WindowId inner = draw.child(canvas, 5, 5, 50, 50, 0x669933);
    const WindowId other = draw.window(450, 100, 100, 100, 0x333333);
    draw.set_class(game, "game", "GameWindow");

    // WM_CLASS's class part; a window without the property has none.
    EXPECT_EQ(windows.window_class(game), std::optional<std::string>("GameWindow"));
    EXPECT_EQ(windows.window_class(canvas), std::nullopt);

    struct Tree {
        WindowId parent, window;
        bool inside;
    };
    for (const Tree& t : {Tree{game, canvas, true}, Tree{game, inner, true}, Tree{canvas, inner, true},
                          Tree{canvas, game, false}, Tree{game, game, false}, Tree{game, other, false}}) {
        EXPECT_EQ(windows.is_child(t.parent, t.window), t.inside) << t.parent << " " << t.window;
    }

    // The pointer's buttons as the server holds them, in the mask's order
    // (left 1, right 2, middle 4) whatever X numbers them.
    EXPECT_EQ(windows.buttons_down(), 0);
    namespace mf = mouse_flag;
    const auto send = [&](std::uint32_t flags) {
        const InputRecord r = MouseRecord{0, 0, 0, flags};
        ASSERT_EQ((*injection)->send(std::span(&r, 1)).inserted, 1u);
    };
    // XTest's events travel on a connection of their own: read until the
    // server has taken them, for a bounded while.
    const auto buttons_become = [&](std::uint8_t want) {
        std::uint8_t got = windows.buttons_down();
        for (int i = 0; i < 400 && got != want; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            got = windows.buttons_down();
        }
        return got;
    };
    send(mf::kLeftDown);
    EXPECT_EQ(buttons_become(button_bit::kLeft), button_bit::kLeft);
    send(mf::kMiddleDown);
    send(mf::kRightDown);
    constexpr std::uint8_t kAll = button_bit::kLeft | button_bit::kRight | button_bit::kMiddle;
    EXPECT_EQ(buttons_become(kAll), kAll);
    send(mf::kLeftUp);
    send(mf::kMiddleUp);
    EXPECT_EQ(buttons_become(button_bit::kRight), button_bit::kRight);
    send(mf::kRightUp);
    EXPECT_EQ(buttons_become(0), 0);

    // X names no grab's holder to another client: unreadable, unless the
    // game's window is gone.
    const CaptureWindowRead capture = windows.capture_window(game);
    EXPECT_FALSE(capture.window_gone);
    ASSERT_FALSE(capture.capture);
    EXPECT_EQ(capture.capture.error().display(), "X11 keeps no capture window");
    draw.destroy(other);
    EXPECT_TRUE(windows.capture_window(other).window_gone);
    EXPECT_EQ(windows.window_class(other), std::nullopt);
    EXPECT_FALSE(windows.is_child(game, other));
}

}  // namespace
}  // namespace halvern::platform
