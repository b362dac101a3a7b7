/*
 * Turns a text into an SVG picture of its QR code, wraps that as a data URL, and builds the
 * pairing link such a code can carry. Failures come back as results with a readable reason.
 */
#include "app/src/window/home/qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/base64.hpp"

#ifndef HALVERN_TELEGRAM_LINK_HOST
#define HALVERN_TELEGRAM_LINK_HOST "https://t.me"
#endif

namespace halvern::app::home {

base::Result<std::string> qr_svg(std::string_view text) {
    std::string input(text);
    // Cleared first, because the encoder reports its reason through errno and an older value would
    // be taken for it.
    errno = 0;
    QRcode* code = QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M);
    if (!code) {
        int e = errno;
        if (e == ERANGE) return base::fail(fmt::format("the text of {} bytes is too long for a QR code", text.size()));
        return base::fail(fmt::format("QR encoding failed: {}", e ? std::strerror(e) : "unknown error"));
    }
    int modules = code->width + 2 * kQrQuietZone;
    // Division rounded up: a code of 21 modules is 29 with its margins, (224 + 28) / 29 gives 8
    // pixels a module, and the image is 232 wide.
    int scale = std::max(1, (kQrLeastPixels + modules - 1) / modules);
    int size = modules * scale;
    std::string path;
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // The encoder keeps the colour in the lowest bit of a module's byte, 1 for dark; the
            // other bits are flags and must be masked off.
            if (!(code->data[y * code->width + x] & 1)) continue;
            // One closed square per dark module: at scale 8 the top left one is "M32 32h8v8h-8z".
            path += fmt::format("M{} {}h{}v{}h-{}z", (x + kQrQuietZone) * scale, (y + kQrQuietZone) * scale, scale,
                                scale, scale);
        }
    }
    QRcode_free(code);
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\" "
        "shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
        "<path fill=\"#111111\" d=\"{1}\"/></svg>",
        size, path);
}

base::Result<std::string> qr_svg_data_url(std::string_view text) {
    auto svg = qr_svg(text);
    if (!svg) return base::fail(svg.error());
    return "data:image/svg+xml;base64," +
           base::base64_encode({reinterpret_cast<const std::uint8_t*>(svg->data()), svg->size()});
}

std::string pairing_deep_link(std::string_view bot, std::string_view app, std::string_view code) {
    return fmt::format("{}/{}/{}?startapp={}", HALVERN_TELEGRAM_LINK_HOST, bot, app, code);
}

}  // namespace halvern::app::home
