/*
 * Drives the four-bytes-per-pixel shrink through its free function, and once through a scaler made
 * by the factory. The pictures are synthetic, so expected bytes can be worked out by hand or
 * compared with a second run. Together the tests fix the size rule (height within the bound,
 * proportions kept, both sides even and at least 2), the averaging, and what becomes of the
 * destination buffer on success and on failure.
 */
#include "encode/scale.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace halvern::encode {
namespace {

// Sets the first three bytes of each pixel to one value and the fourth to 255. Widening w first
// keeps the byte count from being computed in 32 bits.
std::vector<std::uint8_t> opaque(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
    std::vector<std::uint8_t> out(std::size_t{w} * h * 4, value);
    for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
    return out;
}

TEST(ScaleToFit, SizesUnderTheBound) {
    struct Case {
        std::uint32_t w, h, bound, want_w, want_h;
    };
    // 1921x1081 under 1080 scales the width to 1921 * 1080 / 1081 = 1919.2, cut to 1919 and then
    // to the even 1918. Under 4000 nothing needs to shrink, yet both sides still drop to even
    // values.
    const Case cases[] = {
        {2560, 1440, 720, 1280, 720},  {2560, 1440, 1440, 2560, 1440}, {2560, 1440, 2000, 2560, 1440},
        {2560, 1440, 0, 2, 2},         {1921, 1081, 1080, 1918, 1080}, {1921, 1081, 4000, 1920, 1080},
        {1, 1, 1080, 2, 2},            {1366, 768, 360, 640, 360},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " under " << c.bound);
        auto src = opaque(c.w, c.h, 90);
        std::vector<std::uint8_t> dest{1, 2, 3};
        auto got = scale_to_fit(src, c.w, c.h, c.bound, dest);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(got->width, c.want_w);
        EXPECT_EQ(got->height, c.want_h);
        ASSERT_EQ(dest.size(), std::size_t{c.want_w} * c.want_h * 4);
        if (c.w == c.want_w && c.h == c.want_h) {
            EXPECT_TRUE(dest == src);
        }
    }
}

TEST(ScaleToFit, FittedSizesOfHugeSidesDoNotOverflow) {
    const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    // The product 4294967295 * 1080 does not fit in 32 bits, so it needs a wider type for the
    // division to come back to 1080.
    EXPECT_EQ(capture::fit_size(max, max, 1080), (capture::FrameSize{1080, 1080}));
    EXPECT_EQ(capture::fit_size(max, 2, 1080), (capture::FrameSize{2'147'483'646, 2}));
    EXPECT_EQ(capture::fit_size(2, max, max), (capture::FrameSize{2, max - 1}));
}

TEST(ScaleToFit, ShortSourceFailsOnEveryPath) {
    // Both when no scaling is needed and when it is: a frame that breaks its
    // size rule never leaves here.
    for (std::uint32_t bound : {1440u, 720u}) {
        auto src = opaque(2560, 1440, 1);
        src.pop_back();
        std::vector<std::uint8_t> dest{7};
        auto got = scale_to_fit(src, 2560, 1440, bound, dest);
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().display().find("source image"), std::string::npos);
        // A failed call leaves the destination as it was, here the single 7.
        EXPECT_EQ(dest, std::vector<std::uint8_t>{7});
    }
}

TEST(ScaleToFit, ShrinkAveragesTheCoveredArea) {
    // A one-pixel checkerboard of 0 and 200 halves to flat 100s; a 2x2-cell
    // board quartered gives the mean of each 4x4 area, also 100.
    for (std::uint32_t cell : {1u, 2u}) {
        const std::uint32_t w = 64, h = 32;
        std::vector<std::uint8_t> src(std::size_t{w} * h * 4);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                std::uint8_t v = ((x / cell + y / cell) % 2) ? 200 : 0;
                std::uint8_t* p = &src[(std::size_t{y} * w + x) * 4];
                p[0] = p[1] = p[2] = v;
                p[3] = 255;
            }
        std::vector<std::uint8_t> dest;
        // Cell 1 gives bound 16 and cell 2 gives bound 8, so each output pixel covers 2x2 or 4x4
        // source pixels, half of them 200.
        auto got = scale_to_fit(src, w, h, h / (2 * cell), dest);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->width, w / (2 * cell));
        for (std::size_t i = 0; i < dest.size(); ++i) {
            ASSERT_EQ(dest[i], i % 4 == 3 ? 255 : 100) << "cell " << cell << " byte " << i;
        }
    }
}

TEST(ScaleToFit, AReusedDestinationGivesTheSamePictureAsAFreshOne) {
    // The capture scales into buffers that come back from the encode thread
    // with an older picture in them; nothing of it may show through.
    struct Case {
        std::uint32_t w, h, bound;
    };
    const Case cases[] = {{1921, 1081, 1080}, {1366, 768, 360}, {333, 211, 100}, {1280, 720, 719}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " under " << c.bound);
        std::vector<std::uint8_t> src(std::size_t{c.w} * c.h * 4);
        // The i * 7 term alone repeats every 256 bytes; i / 4093 shifts the pattern so that
        // distant regions differ.
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
        std::vector<std::uint8_t> fresh;
        auto want = scale_to_fit(src, c.w, c.h, c.bound, fresh);
        ASSERT_TRUE(want);
        // Equal, half and double sizes make the buffer stay, grow and shrink. Resizing a vector
        // keeps its old bytes, which the 0xab fill would expose.
        for (std::size_t stale_size : {fresh.size(), fresh.size() / 2, fresh.size() * 2}) {
            std::vector<std::uint8_t> reused(stale_size, 0xab);
            auto got = scale_to_fit(src, c.w, c.h, c.bound, reused);
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *want);
            EXPECT_TRUE(reused == fresh) << "stale buffer of " << stale_size << " bytes";
        }
    }
}

TEST(ScaleToFit, BoxScalersPlugIntoTheCaptureSide) {
    // The first call gives a factory and the second makes the scaler.
    auto scaler = box_filter_scalers()();
    auto src = opaque(640, 480, 33);
    std::vector<std::uint8_t> dest;
    auto got = scaler->scale_to_fit(src, 640, 480, 240, dest);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (capture::FrameSize{320, 240}));
    EXPECT_EQ(dest[0], 33);
}

}  // namespace
}  // namespace halvern::encode
