#pragma once
// The one mapping between the stack's monotonic instants and wall-clock time.
// On first use the process fixes an anchor: a monotonic instant B (the
// `already_happened()` instant) paired with the wall-clock time W of that same
// instant; every conversion adds an instant's distance from B to W, so derived
// wall-clock times follow the monotonic clock whatever the system clock does.

#include <chrono>
#include <cstdint>

#include "media/common/time.hpp"

namespace pelago {

// Wall-clock time as nanoseconds since the Unix epoch (100-ns resolution).
using SystemTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct BeginningOfTime {
    Instant instant;
    SystemTime wall;
};

// Made once per process, on first use.
[[nodiscard]] const BeginningOfTime& beginning_of_time();

// The wall-clock time of `t`. An instant before the anchor logs a warning and
// counts as the anchor itself.
[[nodiscard]] SystemTime to_system_time(Instant t);

// A 64-bit NTP timestamp (seconds since 1900 in the upper 32 bits, the
// fraction below) as wall-clock time; anything before 1970 gives the epoch.
[[nodiscard]] SystemTime ntp_to_system_time(std::uint64_t ntp);

// The other way: times before 1970 give 0, values past 64 bits saturate.
[[nodiscard]] std::uint64_t system_time_to_ntp(SystemTime t);

}  // namespace pelago
