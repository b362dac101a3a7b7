// GoogleTest before X11's headers: their `None` macro breaks GoogleTest's
// own names when the two meet in one unity batch the other way round.
#include <gtest/gtest.h>

#include "platform/linux/x11_pixels.hpp"

#include <cstring>

namespace halvern::platform::x11 {
namespace {

// A 32-bit BGRX image in memory, each pixel different, alpha bytes varied,
// rows padded past the width.
struct MemoryImage {
    MemoryImage(int w, int h, int pad) : bytes(static_cast<std::size_t>(w + pad) * 4 * h) {
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + 11);
        image.width = w;
        image.height = h;
        image.bits_per_pixel = 32;
        image.byte_order = LSBFirst;
        image.red_mask = 0xff0000;
        image.green_mask = 0xff00;
        image.blue_mask = 0xff;
        image.bytes_per_line = (w + pad) * 4;
        image.data = bytes.data();
    }
    std::uint32_t at(int x, int y) const {
        std::uint32_t px;
        std::memcpy(&px, bytes.data() + static_cast<std::size_t>(y) * image.bytes_per_line + x * 4, 4);
        return px;
    }
    std::vector<char> bytes;
    XImage image{};
};

TEST(CopyOpaqueBgra, EveryPixelCopiedWithAlphaSetAcrossVectorWidthsAndOffsets) {
    struct Case {
        int image_w, x, y;
        std::uint32_t w, h;
    };
    // Widths below, at and around the four pixels a vector step takes, at
    // offsets that leave every row's start unaligned.
    const Case cases[] = {{1, 0, 0, 1, 1}, {3, 0, 0, 3, 2},  {4, 0, 0, 4, 3},   {5, 0, 0, 5, 2},
                          {9, 1, 1, 7, 2}, {21, 3, 0, 17, 3}, {40, 5, 2, 33, 4}, {64, 0, 0, 64, 2}};
    for (const Case& c : cases) {
        MemoryImage img(c.image_w, static_cast<int>(c.h) + c.y, 3);
        std::vector<std::uint8_t> out(7, 0xee);  // stale bytes of another size
        ASSERT_TRUE(copy_opaque_bgra(img.image, c.x, c.y, c.w, c.h, out));
        ASSERT_EQ(out.size(), std::size_t{c.w} * c.h * 4) << c.image_w << " wide";
        for (std::uint32_t row = 0; row < c.h; ++row) {
            for (std::uint32_t col = 0; col < c.w; ++col) {
                std::uint32_t got;
                std::memcpy(&got, out.data() + (std::size_t{row} * c.w + col) * 4, 4);
                const std::uint32_t want = img.at(c.x + static_cast<int>(col), c.y + static_cast<int>(row)) | 0xff000000u;
                ASSERT_EQ(got, want) << c.image_w << " wide, pixel " << col << "," << row;
            }
        }
    }
}

}  // namespace
}  // namespace halvern::platform::x11
