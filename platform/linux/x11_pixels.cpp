#include "platform/linux/x11_pixels.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

namespace halvern::platform::x11 {

base::Result<void> copy_opaque_bgra(const XImage& image, std::vector<std::uint8_t>& into) {
    return copy_opaque_bgra(image, 0, 0, static_cast<std::uint32_t>(image.width),
                            static_cast<std::uint32_t>(image.height), into);
}

base::Result<void> copy_opaque_bgra(const XImage& image, int x, int y, std::uint32_t w, std::uint32_t h,
                                    std::vector<std::uint8_t>& into) {
    if (image.bits_per_pixel != 32 || image.byte_order != LSBFirst || image.red_mask != 0xff0000 ||
        image.green_mask != 0xff00 || image.blue_mask != 0xff) {
        return base::fail(fmt::format("the picture is not 32-bit BGRX ({} bits a pixel, depth {}, masks {:x} {:x} {:x}, "
                                      "byte order {})",
                                      image.bits_per_pixel, image.depth, image.red_mask, image.green_mask,
                                      image.blue_mask, image.byte_order));
    }
    if (x < 0 || y < 0 || static_cast<std::uint64_t>(x) + w > static_cast<std::uint64_t>(image.width) ||
        static_cast<std::uint64_t>(y) + h > static_cast<std::uint64_t>(image.height)) {
        return base::fail(fmt::format("the rectangle {}x{}+{}+{} is not inside the {}x{} picture", w, h, x, y,
                                      image.width, image.height));
    }
    into.resize(static_cast<std::size_t>(w) * h * 4);
    auto* out = reinterpret_cast<std::uint32_t*>(into.data());
    for (std::uint32_t row = 0; row < h; ++row) {
        const char* src = image.data + static_cast<std::size_t>(y + row) * image.bytes_per_line +
                          static_cast<std::size_t>(x) * 4;
        std::uint32_t* dst = out + static_cast<std::size_t>(row) * w;
        // One pass: copy and make opaque, four pixels a step (a 1080p
        // picture a pixel at a time held the capture thread 0.5 ms longer).
        std::uint32_t i = 0;
#if defined(__SSE2__)
        const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
        for (; i + 4 <= w; i += 4) {
            const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + static_cast<std::size_t>(i) * 4));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_or_si128(px, opaque));
        }
#endif
        for (; i < w; ++i) {
            std::uint32_t px;
            std::memcpy(&px, src + static_cast<std::size_t>(i) * 4, 4);
            dst[i] = px | 0xff000000u;
        }
    }
    return {};
}

void blend_cursor(std::vector<std::uint8_t>& picture, std::uint32_t width, std::uint32_t height, int x, int y,
                  unsigned cursor_w, unsigned cursor_h, const std::uint32_t* pixels) {
    for (unsigned cy = 0; cy < cursor_h; ++cy) {
        long py = static_cast<long>(y) + cy;
        if (py < 0 || py >= static_cast<long>(height)) continue;
        for (unsigned cx = 0; cx < cursor_w; ++cx) {
            long px = static_cast<long>(x) + cx;
            if (px < 0 || px >= static_cast<long>(width)) continue;
            const std::uint32_t argb = pixels[static_cast<std::size_t>(cy) * cursor_w + cx];
            std::uint32_t a = argb >> 24;
            if (a == 0) continue;
            std::uint8_t* d = picture.data() + (static_cast<std::size_t>(py) * width + static_cast<std::size_t>(px)) * 4;
            std::uint32_t keep = 255 - a;
            d[0] = static_cast<std::uint8_t>((argb & 0xff) + (d[0] * keep + 127) / 255);
            d[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xff) + (d[1] * keep + 127) / 255);
            d[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xff) + (d[2] * keep + 127) / 255);
            d[3] = 255;
        }
    }
}

}  // namespace halvern::platform::x11
