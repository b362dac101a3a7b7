#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "input/cursor_shape/cursor_shape.hpp"

namespace halvern::input {
namespace {

using platform::BitmapSize;
using platform::CursorBitmaps;

// A monochrome arrow: 32 × 64 mask, AND half transparent (white) but for a
// 3 × 5 block at the top left, XOR half black.
CursorBitmaps arrow() {
    CursorBitmaps b;
    b.mask = BitmapSize{32, 64};
    std::vector<std::uint32_t> px(32 * 64, 0x00FFFFFF);
    for (int i = 32 * 32; i < 32 * 64; ++i) px[i] = 0;
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 3; ++c) px[r * 32 + c] = 0;
    }
    b.mask_pixels = px;
    return b;
}

CursorBitmaps colour(std::int32_t w, std::int32_t h, std::uint32_t fill, std::uint32_t mask) {
    CursorBitmaps b;
    b.has_colour = true;
    b.mask = BitmapSize{w, h};
    b.colour = BitmapSize{w, h};
    b.mask_pixels = std::vector<std::uint32_t>(static_cast<std::size_t>(w * h), mask);
    b.colour_pixels = std::vector<std::uint32_t>(static_cast<std::size_t>(w * h), fill);
    return b;
}

TEST(CursorShape, Shapes) {
    log::ScopedCapture capture;
    platform::SimCursorShapeSystem system;
    platform::SimProcessQuery processes;
    system.shapes[1] = arrow();
    auto alpha = colour(8, 8, 0, 0);
    (*alpha.colour_pixels)[2 * 8 + 5] = 0x80000000;  // one drawn pixel
    alpha.hot_x = 1;
    alpha.hot_y = 1;
    system.shapes[2] = alpha;
    system.shapes[3] = colour(8, 8, 0x00000000, 0x00FFFFFF);  // no alpha, transparent mask, black: nothing drawn
    auto mismatch = colour(48, 48, 0xFF000000, 0);
    mismatch.mask = BitmapSize{32, 32};
    system.shapes[4] = mismatch;
    auto unreadable = arrow();
    unreadable.mask = std::nullopt;
    system.shapes[5] = unreadable;
    auto huge = colour(8, 8, 0xFF000000, 0);
    huge.mask = huge.colour = BitmapSize{2000, 8};
    system.shapes[6] = huge;

    auto shape = [&](std::uint64_t h) { return capture_cursor_shape(system, processes, h, 10, 10).shape; };
    auto a = std::get<ShapeFacts>(shape(1));
    EXPECT_EQ(a.width, 32);
    EXPECT_EQ(a.height, 32);
    EXPECT_FALSE(a.colour);
    EXPECT_EQ(a.drawn_box, (DrawnBox{0, 0, 2, 4}));
    EXPECT_EQ(std::get<ShapeFacts>(shape(2)).drawn_box, (DrawnBox{4, 1, 4, 1}));
    EXPECT_EQ(std::get<ShapeFacts>(shape(3)).drawn_box, std::nullopt);
    EXPECT_EQ(std::get<ShapeFacts>(shape(4)).drawn_box, std::nullopt);
    EXPECT_EQ(std::get<std::string>(shape(5)), "GetObjectW on the cursor's bitmap answered nothing");
    EXPECT_EQ(std::get<ShapeFacts>(shape(6)).drawn_box, std::nullopt);
    EXPECT_EQ(std::get<std::string>(shape(0)), "no shape");
    EXPECT_EQ(std::get<std::string>(shape(99)), "GetIconInfo: The cursor handle is invalid. (1402)");
    auto reasons = capture->find(log::Level::Debug, "cursor shape: its pixels could not be read; its drawn box is unknown");
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_EQ(reasons[0].field_text("error"), "the mask is 32x32, the picture 48x48");
    EXPECT_EQ(reasons[0].field_text("shape"), "0x4");
    EXPECT_EQ(reasons[1].field_text("error"), "a 2000x8 bitmap is not read");
}

TEST(CursorShape, TheWindowUnderTheCursor) {
    log::ScopedCapture capture;
    platform::SimCursorShapeSystem system;
    platform::SimProcessQuery processes;
    processes.windows[7] = 70;
    processes.processes[70] = {std::string("C:\\g\\game.exe"), false, std::nullopt};
    auto facts = capture_cursor_shape(system, processes, 0, 100, 200);
    auto w = std::get<WindowUnderCursor>(facts.window);
    EXPECT_EQ(w.owner, "game.exe");
    EXPECT_EQ(w.window_class, "GameWindow");
    EXPECT_EQ(w.monitor_dpi, 96u);
    system.cls = "";
    system.monitor = base::fail("E_INVALIDARG");
    processes.windows.clear();
    w = std::get<WindowUnderCursor>(capture_cursor_shape(system, processes, 0, 100, 200).window);
    EXPECT_EQ(w.owner, "unknown (the window is gone)");
    EXPECT_EQ(w.window_class, "unknown");
    EXPECT_EQ(w.monitor_dpi, 0u);
    EXPECT_EQ(capture->count("cursor shape: the monitor's DPI is unreadable"), 1u);
    system.window = std::nullopt;
    EXPECT_EQ(std::get<std::string>(capture_cursor_shape(system, processes, 0, 100, 200).window),
              "no window at 100,200");
}

}  // namespace
}  // namespace halvern::input
