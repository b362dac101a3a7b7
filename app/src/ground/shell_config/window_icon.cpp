/*
 * Decodes PNG bytes into RGBA pixels with libspng, in the order the library works: limits and
 * buffer first, then the header, the output size and the pixels. The first step that fails ends
 * the decode with libspng's own text as the error. The loader on top turns that error into a
 * warning and an empty optional, so its caller has no error to handle.
 */
#include "app/src/ground/shell_config/window_icon.hpp"

#include <spng.h>

#include <memory>

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace halvern::app::shell_config {

namespace {

constexpr std::string_view kTarget = "halvern_app_lib";
constexpr std::uint32_t kLargestSide = 1024;

// Lets the unique_ptr free the decoder on the early error returns as well as at the end.
struct ContextFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

}  // namespace

base::Result<platform::shell::IconImage> decode_window_icon(std::span<const unsigned char> png) {
    std::unique_ptr<spng_ctx, ContextFree> ctx(spng_ctx_new(0));
    if (!ctx) return base::fail("the PNG decoder could not be made");
    // Has to come before the header is read, because the limits are checked then: an image 1025
    // pixels wide is refused before its pixel buffer is allocated.
    spng_set_image_limits(ctx.get(), kLargestSide, kLargestSide);
    if (int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size()); rc != 0) return base::fail(spng_strerror(rc));
    spng_ihdr header{};
    if (int rc = spng_get_ihdr(ctx.get(), &header); rc != 0) return base::fail(spng_strerror(rc));
    // Four bytes a pixel, so a 32 × 32 icon needs 4096.
    std::size_t size = 0;
    if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size); rc != 0) return base::fail(spng_strerror(rc));
    platform::shell::IconImage icon;
    icon.width = static_cast<int>(header.width);
    icon.height = static_cast<int>(header.height);
    icon.rgba.resize(size);
    if (int rc = spng_decode_image(ctx.get(), icon.rgba.data(), size, SPNG_FMT_RGBA8, 0); rc != 0) {
        return base::fail(spng_strerror(rc));
    }
    return icon;
}

std::optional<platform::shell::IconImage> load_default_window_icon(std::span<const unsigned char> png) {
    auto icon = decode_window_icon(png);
    if (icon) return std::move(*icon);
    HLOG_WARN(kTarget, fmt::format("failed to load the default window icon from the application icon resource: {}",
                                   icon.error().display()));
    return std::nullopt;
}

}  // namespace halvern::app::shell_config
