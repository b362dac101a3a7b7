/*
 * Checks the X11 cursor reader against a private Xvfb server: what it reports for position,
 * visibility and shape, and whether its position stays right after the pointer moves. The first
 * test sets cursors through CursorWindow and reads them back. The second moves the pointer by
 * XTEST injection or by a warp from another connection, waits until the server shows the move, and
 * then compares the reader with the server. Both tests are skipped when Xvfb cannot be started.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "input/cursor_sync/tests/x11_cursor_window.hpp"
#include "platform/cursor.hpp"
#include "platform/system_input.hpp"
#include "platform/testing/xvfb.hpp"

// After ours: X's macros would clash with their names.
#include <X11/Xlib.h>

namespace halvern::input {
namespace {

TEST(X11Cursor, PositionShapeAndABlankCursorReadsHidden) {
    // Declared first so that it is destroyed last, after the window and the reader have closed
    // their connections to it.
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
    // CursorWindow warps the pointer to 100,120 inside a window placed at 0,0, so the screen
    // position is the same pair.
    EXPECT_EQ(first->x, 100);
    EXPECT_EQ(first->y, 120);
    EXPECT_TRUE(first->visible);
    window.font_cursor(152);  // XC_xterm
    auto second = (*cursor)->cursor();
    EXPECT_TRUE(second->visible);
    // The shape numbers are just compared with each other; the test expects no particular value
    // for either.
    EXPECT_NE(second->shape, first->shape);
    window.blank_cursor();
    EXPECT_FALSE((*cursor)->cursor()->visible);

    auto settings = (*cursor)->pointer_settings();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->speed, 10u);
    EXPECT_GT(settings->dpi, 0u);
}

// The position as the server has it, read on a connection of its own once
// it shows `want` (or, with none, once it differs from `from`).
std::pair<int, int> server_position(Display* d, std::optional<std::pair<int, int>> want, std::pair<int, int> from) {
    // The limit turns a move that does not arrive into a returned position that fails the caller's
    // comparison, where an open loop would hang the test run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
        const std::pair at{rx, ry};
        // With a wanted position the loop ends on an exact match. Without one, any position other
        // than `from` will do, which suits a relative move whose end the caller cannot work out.
        if ((want ? at == *want : at != from) || std::chrono::steady_clock::now() > deadline) return at;
        std::this_thread::yield();
    }
}

TEST(X11Cursor, AfterOurMovesAndOthersThePositionIsTheServers) {
    auto server = platform::Xvfb::start("1280x720x24");
    if (!server) GTEST_SKIP() << "Xvfb is not available";
    auto cursor = platform::open_x11_cursor(server->display());
    ASSERT_TRUE(cursor.has_value()) << cursor.error().display();
    auto injection = platform::open_xtest_injection(server->display());
    ASSERT_TRUE(injection.has_value()) << injection.error().display();
    // This connection plays two parts: it reads the server's position independently of the reader
    // under test, and it is the other client that warps the pointer.
    Display* probe = XOpenDisplay(server->display().c_str());
    ASSERT_NE(probe, nullptr);
    using platform::mouse_flag::kAbsolute;
    using platform::mouse_flag::kMove;
    // Our absolute moves are read where they put the pointer; after a
    // relative one (accelerated by the server) or another client's warp
    // the server's answer holds.
    struct Step {
        enum { Ours, Warp } kind;
        std::uint32_t flags;
        int x, y;  // the move's values, or the warp's pixel
        std::optional<std::pair<int, int>> lands;
    };
    // Absolute values run from 0 to 65535 across the screen: 32768 is the middle, 640,360 on 1280
    // by 720, and 65535 is the last pixel, 1279 or 719. Moves of ours and warps alternate, so a
    // position remembered from our own move would be wrong after the next warp.
    const Step steps[] = {
        {Step::Ours, kMove | kAbsolute, 32768, 32768, std::pair{640, 360}},
        {Step::Ours, kMove | kAbsolute, 65535, 0, std::pair{1279, 0}},
        {Step::Ours, kMove, -40, 30, std::nullopt},
        {Step::Warp, 0, 200, 300, std::pair{200, 300}},
        {Step::Ours, kMove | kAbsolute, 0, 65535, std::pair{0, 719}},
        {Step::Warp, 0, 900, 100, std::pair{900, 100}},
    };
    // No pointer can be at -1,-1, so the first read already differs and is returned at once.
    std::pair<int, int> at = server_position(probe, std::nullopt, {-1, -1});
    for (const auto& step : steps) {
        SCOPED_TRACE(::testing::Message() << step.x << "," << step.y);
        // Reading before each move gives the reader an old position to hold on to, which the check
        // after the move would expose.
        const auto before = (*cursor)->cursor();
        ASSERT_TRUE(before.has_value());
        if (step.kind == Step::Ours) {
            platform::MouseRecord m;
            m.dx = step.x;
            m.dy = step.y;
            m.flags = step.flags;
            const platform::InputRecord r = m;
            ASSERT_EQ((*injection)->send({&r, 1}).inserted, 1u);
        } else {
            XWarpPointer(probe, None, DefaultRootWindow(probe), 0, 0, 0, 0, step.x, step.y);
            // Waits until the server has handled the warp, since Xlib may otherwise keep the
            // request in its buffer.
            XSync(probe, False);
        }
        // `at` still holds the position before this step, which the relative move needs as its
        // starting point to see a change.
        at = server_position(probe, step.lands, at);
        if (step.lands) {
            ASSERT_EQ(at, *step.lands);
        }
        const auto read = (*cursor)->cursor();
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(std::pair(read->x, read->y), at);
    }
    XCloseDisplay(probe);
}

}  // namespace
}  // namespace halvern::input
