/*
 * Brings BGRA pictures under a height bound, copying those that already fit and passing the rest
 * to libyuv's box filter. The fitting function checks the source length, asks for the target size
 * and then either copies or resizes into the caller's buffer. The resizer checks lengths and
 * ranges again, because it can also be called directly. The scaler class holds no state and only
 * forwards to the fitting function, so that the capture side can use it through its own interface.
 */
#include "encode/scale.hpp"

#include <fmt/format.h>
#include <libyuv/scale_argb.h>

#include <climits>
#include <memory>

namespace halvern::encode {
namespace {

bool fits_int(std::uint64_t v) { return v <= static_cast<std::uint64_t>(INT_MAX); }

class BoxFilterScaler final : public capture::FrameScaler {
public:
    base::Result<capture::FrameSize> scale_to_fit(std::span<const std::uint8_t> source, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t max_height,
                                                  std::vector<std::uint8_t>& dest) override {
        // The qualified name matters: unqualified, it would find this method and call itself
        // without end.
        return encode::scale_to_fit(source, width, height, max_height, dest);
    }
};

}  // namespace

base::Result<void> resize_bgra(std::span<const std::uint8_t> source, std::uint32_t width, std::uint32_t height,
                               capture::FrameSize to, std::vector<std::uint8_t>& dest) {
    // Widened before multiplying: a width of 2^30 would give a 32-bit stride of 0.
    const std::uint64_t src_stride = static_cast<std::uint64_t>(width) * 4;
    const std::uint64_t dst_stride = static_cast<std::uint64_t>(to.width) * 4;
    if (source.size() < src_stride * height) {
        return base::fail(base::Error(fmt::format("source image is shorter than its size: {} < {} ({}x{})",
                                                  source.size(), src_stride * height, width, height))
                              .context("resize frame"));
    }
    // An empty source passes the length check, needing 0 bytes, so zero sides are caught here. The
    // rest guards the casts to int below; libyuv takes a negative source height as a picture to be
    // flipped.
    if (width == 0 || height == 0 || !fits_int(src_stride) || !fits_int(height) || !fits_int(dst_stride) ||
        !fits_int(to.height)) {
        return base::fail(
            base::Error(fmt::format("size out of the resizer's range: {}x{} to {}x{}", width, height, to.width,
                                    to.height))
                .context("resize frame"));
    }
    // Every byte is written by the scaler: a reused buffer needs no clearing.
    dest.resize(static_cast<std::size_t>(dst_stride * to.height));
    // libyuv names ARGB by the little-endian word, which in memory is the B, G, R, A order used
    // here.
    int rc = libyuv::ARGBScale(source.data(), static_cast<int>(src_stride), static_cast<int>(width),
                               static_cast<int>(height), dest.data(), static_cast<int>(dst_stride),
                               static_cast<int>(to.width), static_cast<int>(to.height), libyuv::kFilterBox);
    if (rc != 0) {
        return base::fail(base::Error(fmt::format("ARGBScale failed ({})", rc)).context("resize frame"));
    }
    return {};
}

base::Result<capture::FrameSize> scale_to_fit(std::span<const std::uint8_t> source, std::uint32_t width,
                                              std::uint32_t height, std::uint32_t max_height,
                                              std::vector<std::uint8_t>& dest) {
    const std::uint64_t need = static_cast<std::uint64_t>(width) * height * 4;
    if (source.size() < need) {
        return base::fail(fmt::format("source image is shorter than its size: {} < {} ({}x{})", source.size(), need,
                                      width, height));
    }
    capture::FrameSize to = capture::fit_size(width, height, max_height);
    // Only the picture's own bytes are copied, so a longer source leaves no tail in `dest`:
    // 640x360 copies 921600 bytes.
    if (to.width == width && to.height == height) {
        dest.assign(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(need));
        return to;
    }
    if (auto r = resize_bgra(source, width, height, to, dest); !r) return std::unexpected(r.error());
    return to;
}

capture::ScalerFactory box_filter_scalers() {
    return [] { return std::make_unique<BoxFilterScaler>(); };
}

}  // namespace halvern::encode
