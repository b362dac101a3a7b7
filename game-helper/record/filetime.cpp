/*
 * Converts between Unix milliseconds and FILETIME counts by shifting the epoch and scaling by
 * 10,000, and writes a count as UTC text.
 */
#include "game-helper/record/filetime.hpp"

#include <chrono>

#include <fmt/format.h>

namespace halvern::game_helper {

std::string format_filetime(std::uint64_t filetime) {
    // The comparison comes before the unsigned subtraction, which would wrap for a time before
    // 1970.
    std::uint64_t unix_ms = filetime <= kFiletimeUnixEpoch ? 0 : (filetime - kFiletimeUnixEpoch) / 10'000;
    using namespace std::chrono;
    // 90,061,001 ms is day 1 with 3,661,001 ms left, giving 1970-01-02T01:01:01.001Z.
    auto days = static_cast<std::int64_t>(unix_ms / 86'400'000);
    auto in_day = unix_ms % 86'400'000;
    year_month_day ymd{sys_days{std::chrono::days{days}}};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), in_day / 3'600'000,
                       in_day / 60'000 % 60, in_day / 1000 % 60, in_day % 1000);
}

std::uint64_t filetime_from_unix_ms(std::int64_t unix_ms) {
    if (unix_ms <= 0) return kFiletimeUnixEpoch;
    return kFiletimeUnixEpoch + static_cast<std::uint64_t>(unix_ms) * 10'000;
}

}  // namespace halvern::game_helper
