#pragma once
// Screen-like frames made in the run, shared by the encoder benchmarks.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "capture/capturer/captured_frame.hpp"

namespace halvern::bench {

using capture::CapturedFrame;
constexpr std::uint32_t kW = 1920, kH = 1080;

// A desktop: a flat backdrop, a few windows with title bars and lines of
// "text", one window sliding a little every frame, a moving pointer.
inline CapturedFrame desktop(std::uint32_t t) {
    CapturedFrame f;
    f.width = kW;
    f.height = kH;
    f.capture_ms = t * 16;
    f.data.assign(std::size_t{kW} * kH * 4, 0);
    auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::uint32_t bgr) {
        for (std::uint32_t y = y0; y < std::min(y0 + h, kH); ++y)
            for (std::uint32_t x = x0; x < std::min(x0 + w, kW); ++x) {
                std::uint8_t* p = &f.data[(std::size_t{y} * kW + x) * 4];
                p[0] = bgr & 0xff, p[1] = (bgr >> 8) & 0xff, p[2] = (bgr >> 16) & 0xff, p[3] = 255;
            }
    };
    fill(0, 0, kW, kH, 0x305070);
    const std::uint32_t windows[][2] = {{100, 80}, {700, 300}, {200 + (t * 6) % 600, 500}};
    for (auto [x, y] : windows) {
        fill(x, y, 800, 500, 0xf0f0f0);
        fill(x, y, 800, 28, 0x2050a0);
        for (std::uint32_t line = 0; line < 20; ++line)
            for (std::uint32_t word = 0; word < 12; ++word)
                fill(x + 16 + word * 62, y + 44 + line * 22, 10 + (line * 7 + word * 13) % 44, 10, 0x202020);
    }
    fill((t * 11) % kW, (t * 7) % kH, 12, 18, 0xffffff);
    return f;
}

}  // namespace halvern::bench
