#pragma once
// Resizing BGRA pictures with a box filter (a shrink averages the area each
// output pixel covers), and the one front through which every frame is
// brought under a height bound. Captured alpha is always opaque, so the
// colour needs no premultiplying around the filter.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "capture/capturer/frame_scaler.hpp"
#include "capture/capturer/game_status.hpp"

namespace halvern::encode {

// `source` (width x height x 4 bytes, at least) resized into `dest` (its
// content replaced by to.width x to.height x 4 bytes). Errors carry the
// context "resize frame".
[[nodiscard]] base::Result<void> resize_bgra(std::span<const std::uint8_t> source, std::uint32_t width,
                                             std::uint32_t height, capture::FrameSize to,
                                             std::vector<std::uint8_t>& dest);

// The picture fitted under `max_height` (both sides even, at least 2) into
// `dest`; a source shorter than its size fails on every path, naming the
// "source image", before anything is copied.
[[nodiscard]] base::Result<capture::FrameSize> scale_to_fit(std::span<const std::uint8_t> source,
                                                            std::uint32_t width, std::uint32_t height,
                                                            std::uint32_t max_height,
                                                            std::vector<std::uint8_t>& dest);

// The capture side's scalers over the box filter.
[[nodiscard]] capture::ScalerFactory box_filter_scalers();

}  // namespace halvern::encode
