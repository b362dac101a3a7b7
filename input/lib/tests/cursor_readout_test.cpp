/*
 * Polls a simulated cursor through BackendCursorReadout and checks the texts that describe its
 * shape and the window under it, first for a readable monochrome shape, then for no shape and no
 * window.
 */
#include <gtest/gtest.h>

#include "input/lib/cursor_readout.hpp"

namespace halvern::input {
namespace {

TEST(CursorReadout, PollAndShapeTexts) {
    base::ManualClock clock;
    platform::SimCursorSystem cursor;
    cursor.state = platform::CursorState{300, 200, true, false, 0xAB};
    platform::SimProcessQuery processes;
    processes.windows[7] = 70;
    processes.processes[70] = {std::string("C:\\g\\game.exe"), false, std::nullopt};
    platform::SimCursorShapeSystem shapes;
    platform::CursorBitmaps arrow;
    // A monochrome mask stacks two halves, so 64 rows describe a shape 32 high. White above and
    // black below leaves the screen unchanged; the pixels zeroed in the upper half are the drawn
    // ones.
    arrow.mask = platform::BitmapSize{32, 64};
    std::vector<std::uint32_t> px(32 * 64, 0x00FFFFFF);
    for (int i = 32 * 32; i < 32 * 64; ++i) px[i] = 0;
    px[3 * 32 + 1] = 0;  // one drawn pixel at column 1, row 3
    px[0] = 0;           // and the tip at the top left
    arrow.mask_pixels = px;
    arrow.hot_x = 1;
    arrow.hot_y = 1;
    shapes.shapes[0xAB] = arrow;
    auto sync = CursorSync(cursor, processes, std::make_shared<SystemHeldInput>());
    BackendCursorReadout readout(sync, shapes, processes, clock);
    EXPECT_TRUE(readout.reads_cursor());
    auto poll = readout.poll_cursor_report();
    ASSERT_TRUE(poll.has_value());
    EXPECT_EQ(poll->shape, 0xABu);
    EXPECT_EQ(poll->x, 300);
    EXPECT_TRUE(poll->showing);
    auto d = readout.capture_cursor_shape(*poll);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->size, "32x32");
    EXPECT_EQ(d->hotspot, "1,1");
    // Drawn pixels are (0,0) and (1,3), the hotspot is (1,1): x runs from 0-1 to 1-1, y from 0-1
    // to 3-1.
    EXPECT_EQ(d->drawn_from_hotspot, "x -1..+0, y -1..+2");
    EXPECT_EQ(d->kind, "monochrome");
    ASSERT_TRUE(d->window.has_value());
    EXPECT_EQ(d->window->exe, "game.exe");
    EXPECT_EQ(d->window->window, 7u);

    poll->shape = 0;
    shapes.window = std::nullopt;
    d = readout.capture_cursor_shape(*poll);
    EXPECT_EQ(d->size, "unreadable: no shape");
    EXPECT_EQ(d->kind, "-");
    EXPECT_EQ(d->window_unknown, "no window at 300,200");
}

}  // namespace
}  // namespace halvern::input
