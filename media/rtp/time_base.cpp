#include "media/rtp/time_base.hpp"


#include "base/log/log.hpp"

namespace pelago {

namespace {
constexpr std::uint64_t kNtpUnixOffsetSecs = 2'208'988'800ULL;

SystemTime truncate_100ns(std::chrono::nanoseconds d) {
    return SystemTime(d - d % 100);
}
}  // namespace

BeginningOfTime beginning_of_time(const halvern::base::Clock& clock) {
    const Instant b = already_happened();
    const Instant mono_now = clock.now();
    const auto wall_now = std::chrono::milliseconds(clock.wall_unix_ms());
    const auto elapsed = mono_now < b ? Duration::zero() : mono_now - b;
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(wall_now) -
                      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
    return BeginningOfTime{b, truncate_100ns(wall)};
}

SystemTime to_system_time(const BeginningOfTime& anchor, Instant t) {
    if (t < anchor.instant) {
        // The caller's stack trace goes first; this build captures none, so
        // its placeholder stands in.
        HLOG_WARN("pelago::util::time_tricks", "stack trace not captured");
        HLOG_WARN("pelago::util::time_tricks", "Time went backwards from beginning_of_time Instant");
        return anchor.wall;
    }
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t - anchor.instant);
    return truncate_100ns(anchor.wall.time_since_epoch() + since);
}

SystemTime ntp_to_system_time(std::uint64_t ntp) {
    // In integers: through a double the fraction lost up to a microsecond.
    const std::uint64_t secs = ntp >> 32;
    if (secs < kNtpUnixOffsetSecs) return SystemTime{};
    const std::uint64_t frac = ntp & 0xFFFF'FFFFULL;
    std::uint64_t nanos = (frac * 1'000'000'000ULL + (1ULL << 31)) >> 32;  // to the nearest nanosecond
    std::uint64_t unix_secs = secs - kNtpUnixOffsetSecs;
    if (nanos >= 1'000'000'000ULL) {
        unix_secs += 1;
        nanos -= 1'000'000'000ULL;
    }
    return truncate_100ns(std::chrono::seconds(static_cast<std::int64_t>(unix_secs)) +
                          std::chrono::nanoseconds(static_cast<std::int64_t>(nanos)));
}

std::uint64_t system_time_to_ntp(SystemTime t) {
    auto ns = t.time_since_epoch().count();
    if (ns < 0) return 0;
    auto ticks = static_cast<std::uint64_t>(ns / 100);  // 100-ns ticks
    std::uint64_t secs = ticks / 10'000'000ULL + kNtpUnixOffsetSecs;
    std::uint64_t rem = ticks % 10'000'000ULL;
    if (secs > 0xFFFF'FFFFULL) return ~std::uint64_t{0};
    std::uint64_t frac = (rem << 32) / 10'000'000ULL;
    return (secs << 32) | frac;
}

}  // namespace pelago
