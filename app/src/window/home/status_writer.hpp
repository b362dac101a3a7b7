#pragma once
// The main view's answer, `HomeStatus`, written from the snapshot and the
// view in its key order; the QR code is drawn by the caller.

#include <cstdint>
#include <optional>
#include <string>

#include "app/src/window/home/home_view.hpp"

namespace halvern::app::home {

[[nodiscard]] std::string write_home_status(const HomeSnapshot& snapshot, const HomeView& view,
                                            const std::optional<std::string>& qr_svg, std::int64_t now_ms);

}  // namespace halvern::app::home
