#pragma once
// The one mapping between the stack's monotonic instants and wall-clock time.
// A session fixes its anchor once, from its own clock: a monotonic instant B
// (the `already_happened()` instant) paired with the wall-clock time W of
// that same instant; every conversion adds an instant's distance from B to W,
// so derived wall-clock times follow the monotonic clock whatever the wall
// clock does afterwards. Nothing here reads a clock of the machine, so two
// sessions on two manual clocks keep two anchors.

#include <chrono>
#include <cstdint>

#include "base/time.hpp"
#include "media/common/time.hpp"

namespace pelago {

// Wall-clock time as nanoseconds since the Unix epoch (100-ns resolution).
using SystemTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct BeginningOfTime {
    Instant instant;
    SystemTime wall;
};

// The anchor of a session on `clock`, from one reading of its monotonic and
// wall clocks; the session makes it once and keeps it.
[[nodiscard]] BeginningOfTime beginning_of_time(const halvern::base::Clock& clock);

// The wall-clock time of `t` on the anchor `base`. An instant before the
// anchor logs a warning and counts as the anchor itself.
[[nodiscard]] SystemTime to_system_time(const BeginningOfTime& base, Instant t);

// A 64-bit NTP timestamp (seconds since 1900 in the upper 32 bits, the
// fraction below) as wall-clock time; anything before 1970 gives the epoch.
[[nodiscard]] SystemTime ntp_to_system_time(std::uint64_t ntp);

// The other way: times before 1970 give 0, values past 64 bits saturate.
[[nodiscard]] std::uint64_t system_time_to_ntp(SystemTime t);

}  // namespace pelago
