#pragma once
// The log target of STUN discovery and of the binding transactions it runs.

#include <string_view>

namespace halvern::transport::stun {

inline constexpr std::string_view kTarget = "halvern_transport::stun";

}  // namespace halvern::transport::stun
