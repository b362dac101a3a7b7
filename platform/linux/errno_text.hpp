#pragma once
// The system's words for an errno value, as the Linux layers put them in
// their error texts.

#include <cstring>
#include <string>

namespace halvern::platform {

inline std::string errno_text(int err) { return std::string(std::strerror(err)); }

}  // namespace halvern::platform
