#pragma once
// Pixel work of the X11 capture sources.

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "base/error.hpp"

namespace halvern::platform::x11 {

// The image's pixels as packed BGRA rows with alpha 255 (a depth-24 image
// carries 0 there). Only 32-bit little-endian BGRX images are taken.
[[nodiscard]] base::Result<void> copy_opaque_bgra(const XImage& image, std::vector<std::uint8_t>& into);
// The same for the rectangle (x, y, w, h) of the image.
[[nodiscard]] base::Result<void> copy_opaque_bgra(const XImage& image, int x, int y, std::uint32_t w,
                                                  std::uint32_t h, std::vector<std::uint8_t>& into);

// Draws a premultiplied ARGB cursor (one 32-bit pixel each, as the XFixes
// protocol gives it) with its top-left corner at (x, y) over a packed BGRA
// picture.
void blend_cursor(std::vector<std::uint8_t>& picture, std::uint32_t width, std::uint32_t height, int x, int y,
                  unsigned cursor_w, unsigned cursor_h, const std::uint32_t* pixels);

}  // namespace halvern::platform::x11
