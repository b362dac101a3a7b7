#pragma once
// The log target of the stand-in server's agent side (the socket and the
// handshake it checks), one for both so that a filter shows an agent's whole
// conversation with it.

#include <string_view>

namespace halvern::devbackend {

inline constexpr std::string_view kTarget = "halvern_devbackend";

}  // namespace halvern::devbackend
