#pragma once
// The log target of the link shaper: its control socket and its shaped sockets.

#include <string_view>

namespace halvern::transport::shaper {

inline constexpr std::string_view kTarget = "halvern_transport::shaper";

}  // namespace halvern::transport::shaper
