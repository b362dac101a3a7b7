#include "capture/game/geometry.hpp"

#include <gtest/gtest.h>

namespace halvern::capture {
namespace {

WindowGeometry geometry(ScreenRect bounds, ScreenRect client, std::uint32_t wdpi = 96, std::uint32_t mdpi = 96) {
    WindowGeometry g;
    g.bounds = bounds;
    g.client = client;
    g.window_dpi = wdpi;
    g.monitor_dpi = mdpi;
    return g;
}

TEST(GameCrop, CropsTheClientAreaOrSaysWhyNot) {
    const ScreenRect bounds{100, 100, 900, 700};  // 800 x 600
    const ScreenRect client{108, 131, 892, 692};
    struct Row {
        const char* what;
        std::uint32_t fw, fh;
        WindowGeometry g;
        std::string crop_or_error;
        CropBasis basis = CropBasis::reported;
    };
    const Row rows[] = {
        {"2 wider and 1 taller is the same size", 802, 601, geometry(bounds, client), "784x560+8+31"},
        {"3 wider is a resize in flight", 803, 600, geometry(bounds, client),
         "the frame does not match the window's bounds (scale 1.0037 x 1.0000): a resize in flight"},
        {"half the bounds crops at 0.5", 400, 300, geometry(bounds, client), "392x280+4+16"},
        {"scales a little apart", 400, 290, geometry(bounds, client),
         "the frame does not match the window's bounds (scale 0.5000 x 0.4833): a resize in flight"},
        {"96 DPI on 144 without own rects moves every edge 1.25 in", 800, 600,
         geometry(bounds, client, 96, 144), "780x556+10+33", CropBasis::edges_moved_in},
        {"monitor DPI unknown", 800, 600, geometry(bounds, client, 96, 0), "784x560+8+31"},
        {"client past the frame is held inside it", 800, 600, geometry(bounds, {108, 131, 1000, 692}), "792x560+8+31"},
        {"client less than 2 pixels inside", 800, 600, geometry(bounds, {899, 131, 1000, 692}),
         "the client area lies outside the frame"},
        {"1x1 frame", 1, 1, geometry(bounds, client), "the frame is 1x1"},
        {"client minimised to zero", 800, 600, geometry(bounds, {108, 131, 108, 692}),
         "the window's bounds or client area are empty"},
    };
    for (const Row& row : rows) {
        auto r = compute_game_crop(row.fw, row.fh, row.g);
        if (auto* c = std::get_if<GameCrop>(&r)) {
            EXPECT_EQ(crop_text(*c), row.crop_or_error) << row.what;
            EXPECT_EQ(c->basis, row.basis) << row.what;
            EXPECT_EQ(c->width % 2, 0u);
            EXPECT_EQ(c->height % 2, 0u);
        } else {
            EXPECT_EQ(crop_error_text(std::get<CropError>(r)), row.crop_or_error) << row.what;
        }
    }
}

TEST(GameCrop, BasisTextsAndTheOnScreenRectangle) {
    auto equal = std::get<GameCrop>(compute_game_crop(800, 600, geometry({100, 100, 900, 700}, {108, 131, 892, 692})));
    EXPECT_EQ(equal.why,
              "not stretched (the window draws at its monitor's DPI): the client area as Windows reports it, pixel-exact");
    EXPECT_EQ(equal.on_screen, (ScreenRect{108, 131, 892, 691}));
    EXPECT_EQ(inset_text(equal), "l0 t0 r0 b1");
    auto unknown =
        std::get<GameCrop>(compute_game_crop(800, 600, geometry({100, 100, 900, 700}, {108, 131, 892, 692}, 0, 96)));
    EXPECT_EQ(unknown.why, "the window's DPI is unknown: the client area as Windows reports it");
    auto half = std::get<GameCrop>(compute_game_crop(400, 300, geometry({100, 100, 900, 700}, {108, 131, 892, 692})));
    EXPECT_EQ(half.on_screen, (ScreenRect{108, 132, 892, 692}));
}

TEST(GameCrop, AStretchedWindowWithItsOwnRectanglesIsCroppedPastTheFilter) {
    WindowGeometry g = geometry({0, 0, 801, 600}, {8, 39, 794, 593}, 96, 144);
    g.own = OwnRects{{0, 0, 801, 600}, {0, 0, 534, 400}, {5, 26, 529, 395}};
    auto c = std::get<GameCrop>(compute_game_crop(801, 600, g));
    EXPECT_EQ(c.basis, CropBasis::own_client_rect);
    EXPECT_EQ(crop_text(c), "784x552+9+40");
    ASSERT_TRUE(c.exact);
    EXPECT_EQ(real_rect_text(*c.exact), "[7.50,39.00,793.50,592.50]");
    ASSERT_TRUE(c.edges);
    EXPECT_EQ(real_rect_text(*c.edges), "[8.25,39.25,793.25,592.25]");
    // Own rectangles that are empty fall back to moving the edges in.
    g.own->own_client = {5, 26, 5, 395};
    EXPECT_EQ(std::get<GameCrop>(compute_game_crop(801, 600, g)).basis, CropBasis::edges_moved_in);
}

}  // namespace
}  // namespace halvern::capture
