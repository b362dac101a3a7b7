#pragma once
// NTP timestamps (seconds since 1900 in the upper 32 bits, the fraction in the
// lower 32) and wall-clock time, as sender reports and XR blocks carry them.
//
// Both conversions are exact integer arithmetic, rounded to the nearest step:
// a wall time goes out and reads back to the same nanosecond, and a
// timestamp read and written again keeps its upper 48 bits, so the middle 32
// bits a receiver report echoes as its last-SR value are always the peer's.
// (A nanosecond is about 4.3 fraction steps, so a peer's timestamp may come
// back up to two steps off in its low 16 bits; one our own writer made comes
// back exactly.)

#include <chrono>
#include <cstdint>

namespace pelago::rtcp {

using WallTime = std::chrono::system_clock::time_point;

// Seconds = ntp / 2^32 - 2208988800; a time before 1970 gives the UNIX epoch.
[[nodiscard]] WallTime ntp_to_system_time(std::uint64_t ntp);
// A time before 1970 gives 0; otherwise (UNIX seconds + 2208988800) x 2^32,
// saturating past the 64 bits.
[[nodiscard]] std::uint64_t system_time_to_ntp(WallTime time);
// Bits 16-47: what LSR and "last RR" fields carry.
[[nodiscard]] constexpr std::uint32_t ntp_middle32(std::uint64_t ntp) { return static_cast<std::uint32_t>(ntp >> 16); }

}  // namespace pelago::rtcp
