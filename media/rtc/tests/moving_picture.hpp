#pragma once
// A 320x240 BGRA screen with a box that moves 6 pixels a frame over a
// gradient: what the encoder's tests and the video tests send.

#include <cstdint>

#include "capture/capturer/captured_frame.hpp"

namespace pelago::test {

inline halvern::capture::CapturedFrame moving_picture(std::uint32_t t) {
    halvern::capture::CapturedFrame f;
    f.width = 320;
    f.height = 240;
    f.capture_ms = t * 33;
    f.data.resize(std::size_t{f.width} * f.height * 4);
    for (std::uint32_t y = 0; y < f.height; ++y) {
        for (std::uint32_t x = 0; x < f.width; ++x) {
            std::uint8_t* p = &f.data[(std::size_t{y} * f.width + x) * 4];
            const bool box = x >= (t * 6) % f.width && x < (t * 6) % f.width + 60 && y >= 80 && y < 160;
            p[0] = box ? 240 : static_cast<std::uint8_t>(x);
            p[1] = box ? 200 : static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>((x + y + t) / 4);
            p[3] = 255;
        }
    }
    return f;
}

}  // namespace pelago::test
