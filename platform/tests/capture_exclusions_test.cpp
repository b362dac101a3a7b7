/*
 * Checks that `black_out` paints just the part of a rectangle that lies on the picture, and that
 * `CaptureExclusions` holds one rectangle per window id.
 */
#include "platform/capture_exclusions.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace halvern::platform {
namespace {

// A 4 x 3 picture of grey pixels whose top-left is the screen point (10, 20).
std::vector<std::uint8_t> grey() { return std::vector<std::uint8_t>(4 * 3 * 4, 0x80); }

// Steps by whole four-byte pixels and counts those with three zero bytes and a last byte of 255;
// an untouched pixel, 0x80 throughout, is not counted.
int black_pixels(const std::vector<std::uint8_t>& p) {
    int n = 0;
    for (std::size_t i = 0; i < p.size(); i += 4) n += p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 255;
    return n;
}

TEST(CaptureExclusions, RectanglesAreClippedToThePictureWithoutWrapping) {
    constexpr auto kMaxX = std::numeric_limits<std::int32_t>::max();
    constexpr auto kMinX = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMaxW = std::numeric_limits<std::uint32_t>::max();
    struct Row {
        const char* name;
        ScreenRect rect;
        int black;
    };
    // The picture covers x 10 to 13 and y 20 to 22, so {13, 20, 50, 1} blackens one pixel. The
    // widest rectangle from the far left ends at -2147483648 + 4294967295 = 2147483647, past the
    // picture, and blackens a whole row of 4.
    for (const Row& row : {
             Row{"inside", {11, 21, 2, 1}, 2},
             Row{"covers all", {0, 0, 100, 100}, 12},
             Row{"left of it", {0, 20, 10, 3}, 0},
             Row{"below it", {10, 23, 4, 5}, 0},
             Row{"over the right edge", {13, 20, 50, 1}, 1},
             Row{"far right, widest", {kMaxX, 20, kMaxW, 3}, 0},
             Row{"far left, widest", {kMinX, 20, kMaxW, 1}, 4},
             Row{"empty", {11, 21, 0, 0}, 0},
         }) {
        SCOPED_TRACE(row.name);
        auto picture = grey();
        black_out(picture, 4, 3, 10, 20, std::span(&row.rect, 1));
        EXPECT_EQ(black_pixels(picture), row.black);
    }
}

TEST(CaptureExclusions, AWindowIsKeptMovedAndLetGo) {
    CaptureExclusions ex;
    ex.set(5, {1, 2, 3, 4});
    ex.set(5, {2, 2, 3, 4});
    ex.set(6, {0, 0, 1, 1});
    EXPECT_TRUE(ex.has(5));
    // The second `set` of 5 replaced its rectangle, so two entries remain, not three.
    EXPECT_EQ(ex.snapshot(), (std::vector<ScreenRect>{{2, 2, 3, 4}, {0, 0, 1, 1}}));
    ex.remove(5);
    EXPECT_FALSE(ex.has(5));
    EXPECT_EQ(ex.snapshot().size(), 1u);
}

}  // namespace
}  // namespace halvern::platform
