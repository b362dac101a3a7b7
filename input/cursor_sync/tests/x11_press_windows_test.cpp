// The windows around a button change read from a private X server through
// the program's own X11 layers: the window under the pointer inside the
// game's window, another window of the game's process, and the capture
// window X does not name.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "input/cursor_sync/press_windows.hpp"
#include "platform/testing/x11_draw.hpp"
#include "platform/testing/xvfb.hpp"
#include "platform/windows.hpp"

namespace halvern::input {
namespace {

TEST(X11PressWindows, TheGamesWindowsByTheirRelation) {
    auto server = platform::Xvfb::start("640x480x24");
    if (!server) GTEST_SKIP() << "Xvfb is not available";
    platform::XDraw draw(server->display());
    ASSERT_TRUE(draw.ok());
    auto windows = platform::open_x11_input_windows(server->display());
    ASSERT_TRUE(windows) << windows.error().display();
    auto cursor = platform::open_x11_cursor(server->display());
    ASSERT_TRUE(cursor) << cursor.error().display();
    auto system = platform::open_x11_windows(server->display());
    ASSERT_TRUE(system) << system.error().display();
    auto processes = platform::linux_process_query(**system);
    PressWindows press(**windows, **cursor, *processes);

    const auto pid = static_cast<std::uint32_t>(::getpid());
    const platform::WindowId game = draw.window(100, 100, 300, 200, 0x336699);
    const platform::WindowId canvas = draw.child(game, 10, 10, 200, 100, 0x996633);
    const platform::WindowId launcher = draw.window(450, 100, 100, 100, 0x333333);
    draw.set_class(game, "game", "GameWindow");
    draw.set_class(canvas, "canvas", "Canvas");
    draw.set_class(launcher, "launcher", "Launcher");
    draw.set_pid(game, pid);
    draw.set_pid(launcher, pid);

    draw.warp_pointer(150, 150);
    auto facts = press.describe_press_windows(game, true);
    EXPECT_EQ(facts.buttons, 0);
    EXPECT_EQ(facts.capture, "unreadable (GetGUIThreadInfo: X11 keeps no capture window)");
    EXPECT_EQ(facts.under, fmt::format("0x{:x} Canvas (in the game's window)", canvas));
    EXPECT_EQ(facts.foreground, "none");  // no window manager keeps _NET_ACTIVE_WINDOW

    draw.warp_pointer(460, 110);
    facts = press.describe_press_windows(game, true);
    EXPECT_EQ(facts.under, fmt::format("0x{:x} Launcher (the game's process)", launcher));
    // Without a game, a window is described by its own program.
    EXPECT_EQ(press.describe_window(launcher, std::nullopt, 0),
              fmt::format("0x{:x} Launcher (halvern_input_cursor_sync_tests)", launcher));

    draw.destroy(game);
    facts = press.describe_press_windows(game, true);
    EXPECT_EQ(facts.capture, "unknown (the game's window is gone)");
}

}  // namespace
}  // namespace halvern::input
