#pragma once
// Scaling a captured picture to fit under the session's height bound, both
// sides even. Each capture makes its own scaler once and reuses it for every
// frame. The encoder's box-filter resizer (`encode::box_filter_scalers`) is
// the one implementation.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "capture/capturer/game_status.hpp"

namespace halvern::capture {

class FrameScaler {
public:
    virtual ~FrameScaler() = default;
    // The picture scaled into `dest` (its content replaced); the new size.
    [[nodiscard]] virtual base::Result<FrameSize> scale_to_fit(std::span<const std::uint8_t> source,
                                                               std::uint32_t width, std::uint32_t height,
                                                               std::uint32_t max_height,
                                                               std::vector<std::uint8_t>& dest) = 0;
};

using ScalerFactory = std::function<std::unique_ptr<FrameScaler>()>;

// The size a picture is scaled to: under the bound keeping the aspect ratio,
// each side even and at least 2.
// A scaled side: rounded half away from zero, held to 32 bits, lowest bit
// cleared, at least 2.
[[nodiscard]] std::uint32_t even_side(double v);

[[nodiscard]] FrameSize fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_height);

}  // namespace halvern::capture
