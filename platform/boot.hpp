#pragma once
// When the machine booted, from the clock's time since boot (which counts
// time spent suspended, like the tick count it stands in for).

#include <cstdint>

#include "base/time.hpp"

namespace halvern::platform {

// Wall-clock Unix milliseconds of the boot.
[[nodiscard]] inline std::int64_t boot_time_unix_ms(const base::Clock& clock) {
    return clock.wall_unix_ms() - base::to_ms(clock.since_boot());
}

}  // namespace halvern::platform
