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

namespace {

class NearestPixelScaler final : public FrameScaler {
public:
    base::Result<FrameSize> scale_to_fit(std::span<const std::uint8_t> source, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t max_height,
                                         std::vector<std::uint8_t>& dest) override {
        FrameSize to = fit_size(width, height, max_height);
        const std::size_t need = static_cast<std::size_t>(width) * height * 4;
        if (to.width == width && to.height == height) {
            dest.assign(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(std::min(source.size(), need)));
            return to;
        }
        if (source.size() < need) return base::fail("source image is shorter than its size");
        dest.assign(static_cast<std::size_t>(to.width) * to.height * 4, 0);
        if (width == 0 || height == 0) return to;
        for (std::uint32_t y = 0; y < to.height; ++y) {
            std::uint64_t sy = std::min<std::uint64_t>((static_cast<std::uint64_t>(y) * height) / to.height, height - 1);
            const std::uint8_t* row = source.data() + sy * width * 4;
            std::uint8_t* out = dest.data() + static_cast<std::size_t>(y) * to.width * 4;
            for (std::uint32_t x = 0; x < to.width; ++x) {
                std::uint64_t sx = std::min<std::uint64_t>((static_cast<std::uint64_t>(x) * width) / to.width, width - 1);
                std::memcpy(out + static_cast<std::size_t>(x) * 4, row + sx * 4, 4);
            }
        }
        return to;
    }
};

}  // namespace

FrameSize fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_height) {
    if (height > max_height || width > 2'147'483'647u) {
        double s = std::min(2'147'483'647.0 / width, static_cast<double>(max_height) / height);
        return {even_side(width * s), even_side(height * s)};
    }
    return {std::max<std::uint32_t>(width & ~1u, 2), std::max<std::uint32_t>(height & ~1u, 2)};
}

ScalerFactory nearest_pixel_scalers() {
    return [] { return std::make_unique<NearestPixelScaler>(); };
}

}  // namespace halvern::capture
