#pragma once
// The wall clock as the stand-in server's messages carry it (`expires_at`
// and the like): whole milliseconds since the Unix epoch.

#include <chrono>
#include <cstdint>

namespace halvern::devbackend {

[[nodiscard]] inline std::int64_t now_unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace halvern::devbackend
