#include "capture/capturer/frame_scaler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace halvern::capture {

std::uint32_t even_side(double v) {
    double r = std::round(v);
    std::uint64_t n = r <= 0 ? 0 : r >= 4'294'967'295.0 ? 4'294'967'295u : static_cast<std::uint64_t>(r);
    n &= ~std::uint64_t{1};
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(n, 2));
}

FrameSize fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_height) {
    if (height > max_height || width > 2'147'483'647u) {
        double s = std::min(2'147'483'647.0 / width, static_cast<double>(max_height) / height);
        return {even_side(width * s), even_side(height * s)};
    }
    return {std::max<std::uint32_t>(width & ~1u, 2), std::max<std::uint32_t>(height & ~1u, 2)};
}

}  // namespace halvern::capture
