#include "media/rtcp/ntp.hpp"

namespace pelago::rtcp {
namespace {
constexpr double kTwo32 = 4294967296.0;
constexpr double kUnixToNtp = 2208988800.0;
}  // namespace

WallTime ntp_to_system_time(std::uint64_t ntp) {
    const double secs = static_cast<double>(ntp) / kTwo32 - kUnixToNtp;
    if (!(secs > 0)) return WallTime{};
    return WallTime{} + std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(secs));
}

std::uint64_t system_time_to_ntp(WallTime time) {
    const auto since = time.time_since_epoch();
    if (since.count() < 0) return 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    const double secs = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    const double ntp = (secs + kUnixToNtp) * kTwo32;
    if (ntp >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(ntp);
}

}  // namespace pelago::rtcp
