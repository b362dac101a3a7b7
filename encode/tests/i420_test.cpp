/*
 * Checks each BGRA to I420 converter this processor can run, byte for byte, against a plain
 * per-pixel reference. pixels makes repeatable input, reference works out the expected planes, and
 * versions lists the converters that the tests loop over. Fixed colours with known results also
 * check the formulas themselves, apart from the reference.
 */
#include "encode/i420.hpp"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

namespace halvern::encode {
namespace {

struct Picture {
    std::vector<std::uint8_t> y, u, v;
    // Width and height must be even, or the chroma planes would lose a column or row. v takes its
    // size from u, which works because members are initialised in the order they are declared: y,
    // u, v.
    Picture(std::uint32_t w, std::uint32_t h) : y(std::size_t{w} * h), u(std::size_t{w / 2} * (h / 2)), v(u.size()) {}
    I420Planes planes(std::uint32_t w) { return {y.data(), u.data(), v.data(), w, w / 2}; }
    friend bool operator==(const Picture&, const Picture&) = default;
};

// The formulas written out pixel by pixel, apart from the code under test.
Picture reference(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h) {
    Picture p(w, h);
    // Channels lie in memory as blue, green, red, alpha, so c = 2 is red. Alpha is never asked
    // for.
    auto at = [&](std::uint32_t x, std::uint32_t y, int c) { return int{bgra[(std::size_t{y} * w + x) * 4 + c]}; };
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            p.y[std::size_t{y} * w + x] =
                static_cast<std::uint8_t>(((66 * at(x, y, 2) + 129 * at(x, y, 1) + 25 * at(x, y, 0)) >> 8) + 16);
    for (std::uint32_t y = 0; y < h; y += 2)
        for (std::uint32_t x = 0; x < w; x += 2) {
            // The mean of a 2x2 block, with 2 added so that it rounds to nearest: 0, 0, 0 and 2
            // give (2 + 2) >> 2 = 1, not 0.
            int avg[3];
            for (int c = 0; c < 3; ++c)
                avg[c] = (at(x, y, c) + at(x + 1, y, c) + at(x, y + 1, c) + at(x + 1, y + 1, c) + 2) >> 2;
            std::size_t i = std::size_t{y / 2} * (w / 2) + x / 2;
            // The weights sum to zero, so any grey gives 128. Negative sums shift downwards, not
            // towards zero: for pure blue v is -4590 >> 8 = -18, plus 128 makes 110. A converter
            // that truncates would give 111.
            p.u[i] = static_cast<std::uint8_t>(((112 * avg[0] - 74 * avg[1] - 38 * avg[2]) >> 8) + 128);
            p.v[i] = static_cast<std::uint8_t>(((112 * avg[2] - 94 * avg[1] - 18 * avg[0]) >> 8) + 128);
        }
    return p;
}

// Extremes uses just 0 and 255, which drives the sums to their limits: white's luma sum is 220 *
// 255 = 56100, too large for a signed 16-bit lane.
enum class Fill { random, extremes };

std::vector<std::uint8_t> pixels(std::uint32_t w, std::uint32_t h, Fill fill, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
    for (auto& b : out) b = fill == Fill::random ? static_cast<std::uint8_t>(rng()) : (rng() & 1 ? 255 : 0);
    return out;
}

using Convert = void (*)(const std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t, const I420Planes&);

// Every version this processor runs, each forced, and the dispatcher.
std::vector<std::pair<const char*, Convert>> versions() {
    std::vector<std::pair<const char*, Convert>> all{
        {"scalar", &bgra_to_i420_scalar}, {"sse2", &bgra_to_i420_sse2}, {"chosen", &bgra_to_i420}};
    // Calling AVX2 code on a processor without it would stop the run with an illegal instruction.
    // SSE2 needs no such check on x86-64.
    if (has_avx2()) all.emplace_back("avx2", &bgra_to_i420_avx2);
    return all;
}

TEST(BgraToI420, EveryVersionGivesTheFormulasBytesAcrossSizesAndVectorTails) {
    struct Case {
        std::uint32_t w, h;
    };
    // Odd half sizes (one chroma column or row over a vector), widths on
    // and off every vector width, and full screens.
    const Case cases[] = {{2, 2},   {6, 4},    {18, 10},   {34, 2},     {46, 14},
                          {64, 6},  {98, 4},   {1922, 1080}, {1920, 1080}, {3840, 2160}};
    for (Case c : cases) {
        for (Fill fill : {Fill::random, Fill::extremes}) {
            // The seed comes from the size, so a failing case gets the same pixels on each run.
            auto src = pixels(c.w, c.h, fill, c.w * 31 + c.h);
            Picture want = reference(src, c.w, c.h);
            for (auto [name, convert] : versions()) {
                SCOPED_TRACE(testing::Message() << name << " " << c.w << "x" << c.h
                                                << (fill == Fill::random ? " random" : " extremes"));
                Picture got(c.w, c.h);
                convert(src.data(), std::size_t{c.w} * 4, c.w, c.h, got.planes(c.w));
                EXPECT_TRUE(got == want);
            }
        }
    }
}

TEST(BgraToI420, ExtremeColoursStayInStudioRange) {
    // White, black and the primaries, as 2x2 blocks; a pixel's alpha is ignored.
    struct Case {
        std::uint8_t b, g, r, a;
        std::uint8_t y, u, v;
    };
    const Case cases[] = {
        {255, 255, 255, 0, 235, 128, 128}, {0, 0, 0, 255, 16, 128, 128},   {0, 0, 255, 255, 81, 90, 239},
        {0, 255, 0, 7, 144, 54, 34},       {255, 0, 0, 255, 40, 239, 110},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> src;
        for (int i = 0; i < 64; ++i) src.insert(src.end(), {c.b, c.g, c.r, c.a});
        for (auto [name, convert] : versions()) {
            SCOPED_TRACE(name);
            Picture p(32, 2);
            convert(src.data(), 32 * 4, 32, 2, p.planes(32));
            // The picture is one flat colour of 32x2 pixels, so the first and last bytes of each
            // plane must agree: 64 luma bytes and 16 in each chroma plane.
            EXPECT_EQ(p.y[0], c.y);
            EXPECT_EQ(p.y[63], c.y);
            EXPECT_EQ(p.u[15], c.u);
            EXPECT_EQ(p.v[15], c.v);
        }
    }
}

TEST(BgraToI420, HonoursTheSourceStrideAndAnUnalignedStart) {
    // Wide enough for every vector width and a tail; three row pairs, so
    // that a middle one reads ahead into the next and the last into itself.
    // An odd start and an odd padding leave every row's loads unaligned.
    struct Case {
        std::size_t lead, padding;
    };
    constexpr std::uint32_t w = 50, h = 6, row_bytes = w * 4;
    const Case cases[] = {{0, 12}, {1, 13}, {3, 0}};
    auto src = pixels(w, h, Fill::random, 5);
    Picture want = reference(src, w, h);
    for (Case c : cases) {
        const std::size_t stride = row_bytes + c.padding;
        std::vector<std::uint8_t> padded(c.lead, 0xee);
        for (std::uint32_t row = 0; row < h; ++row) {
            // Rows are 200 bytes with 0xee around them, so the second case has a stride of 213.
            // The expected planes come from the unpadded pixels, so a converter that ignores the
            // stride or takes padding for pixels gives a mismatch. With padding 0 the buffer ends
            // at the last pixel.
            padded.insert(padded.end(), src.begin() + row * row_bytes, src.begin() + (row + 1) * row_bytes);
            padded.insert(padded.end(), c.padding, 0xee);
        }
        for (auto [name, convert] : versions()) {
            SCOPED_TRACE(testing::Message() << name << " lead " << c.lead << " padding " << c.padding);
            Picture got(w, h);
            convert(padded.data() + c.lead, stride, w, h, got.planes(w));
            EXPECT_TRUE(got == want);
        }
    }
}

}  // namespace
}  // namespace halvern::encode
