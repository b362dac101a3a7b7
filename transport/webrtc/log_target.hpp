#pragma once
// The log target of the peer connection and everything its task drives.

#include <string_view>

namespace halvern::transport::webrtc {

inline constexpr std::string_view kTarget = "halvern_transport::webrtc";

}  // namespace halvern::transport::webrtc
