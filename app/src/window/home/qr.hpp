#pragma once
// The pairing link drawn as a QR code: an SVG image as a data URL.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace halvern::app::home {

inline constexpr int kQrQuietZone = 4;
inline constexpr int kQrLeastPixels = 224;

// Level M, a quiet zone of 4 modules, square modules of the least whole
// number of pixels that makes the image at least 224 pixels wide, one path
// for the dark modules.
[[nodiscard]] base::Result<std::string> qr_svg(std::string_view text);
// "data:image/svg+xml;base64," and the SVG.
[[nodiscard]] base::Result<std::string> qr_svg_data_url(std::string_view text);

// The Mini App's direct link: the build's Telegram link host, the bot, the
// app's short name and the code as its start parameter.
[[nodiscard]] std::string pairing_deep_link(std::string_view bot, std::string_view app, std::string_view code);

}  // namespace halvern::app::home
