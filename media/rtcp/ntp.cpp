#include "media/rtcp/ntp.hpp"

#include "base/int128.hpp"

namespace pelago::rtcp {
namespace {

using halvern::base::u128;

constexpr std::uint64_t kUnixToNtpSecs = 2'208'988'800;
constexpr u128 kUnixEpochNtp = u128{kUnixToNtpSecs} << 32;
constexpr u128 kNsPerSec = 1'000'000'000;

// Nanoseconds since the UNIX epoch as an NTP timestamp, to the nearest
// fraction step (128-bit intermediates: 2^63 ns x 2^32 fits).
u128 ntp_of_ns(std::uint64_t ns) { return ((u128{ns} << 32) + kNsPerSec / 2) / kNsPerSec + kUnixEpochNtp; }

std::uint64_t saturated(u128 ntp) { return ntp > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ntp); }

}  // namespace

WallTime ntp_to_system_time(std::uint64_t ntp) {
    if (ntp <= kUnixEpochNtp) return WallTime{};
    const u128 steps = ntp - kUnixEpochNtp;
    // To the nearest nanosecond: off by at most half a nanosecond, which the
    // way back turns into at most two fraction steps.
    auto ns = static_cast<std::uint64_t>((steps * kNsPerSec + (u128{1} << 31)) >> 32);
    // Those steps must not carry into bit 16: nudge by a nanosecond until the
    // way back lands in the same 2^16 block as `ntp`.
    const std::uint64_t block = ntp >> 16;
    if (saturated(ntp_of_ns(ns)) >> 16 < block) {
        ++ns;
    } else if (saturated(ntp_of_ns(ns)) >> 16 > block && ns > 0) {
        --ns;
    }
    return WallTime{} + std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns));
}

std::uint64_t system_time_to_ntp(WallTime time) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    if (ns < 0) return 0;
    return saturated(ntp_of_ns(static_cast<std::uint64_t>(ns)));
}

}  // namespace pelago::rtcp
