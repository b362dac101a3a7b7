#pragma once
// NTP timestamps (seconds since 1900 in the upper 32 bits, the fraction in the
// lower 32) and wall-clock time, as sender reports and XR blocks carry them.
// Both conversions go through double precision, so the low bits of the
// fraction do not survive a round trip exactly.

#include <chrono>
#include <cstdint>

namespace pelago::rtcp {

using WallTime = std::chrono::system_clock::time_point;

// Seconds = ntp / 2^32 - 2208988800; a time before 1970 gives the UNIX epoch.
[[nodiscard]] WallTime ntp_to_system_time(std::uint64_t ntp);
// A time before 1970 gives 0; otherwise (UNIX seconds + 2208988800) x 2^32,
// saturating at both ends.
[[nodiscard]] std::uint64_t system_time_to_ntp(WallTime time);
// Bits 16-47: what LSR and "last RR" fields carry.
[[nodiscard]] constexpr std::uint32_t ntp_middle32(std::uint64_t ntp) { return static_cast<std::uint32_t>(ntp >> 16); }

}  // namespace pelago::rtcp
