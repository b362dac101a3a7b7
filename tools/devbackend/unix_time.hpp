#pragma once
// The wall clock as the stand-in server's messages carry it (`expires_at`
// and the like): whole milliseconds since the Unix epoch.

#include <cstdint>

#include "base/time.hpp"

namespace halvern::devbackend {

[[nodiscard]] inline std::int64_t now_unix_ms() {
    return static_cast<std::int64_t>(base::unix_ms_now());
}

}  // namespace halvern::devbackend
