#pragma once
// The log target shared by the game window finder and the game window capture.

#include <string_view>

namespace halvern::capture {

inline constexpr std::string_view kGameTarget = "halvern_capture::game";

}  // namespace halvern::capture
