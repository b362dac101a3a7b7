#include "app/src/logs/log_file/log_time.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace halvern::app::log_file {

std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
    // Howard Hinnant's days_from_civil: March-based years, so that February
    // comes last and a day past a month's end flows into the next.
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t m = month;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<std::int64_t>(day) - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::int64_t civil_seconds(const CivilTime& t) {
    return days_from_civil(t.year, t.month, t.day) * 86'400 + static_cast<std::int64_t>(t.hour) * 3'600 +
           static_cast<std::int64_t>(t.minute) * 60 + static_cast<std::int64_t>(t.second);
}

std::optional<CivilTime> local_civil_time(std::int64_t unix_s) {
    std::time_t t = static_cast<std::time_t>(unix_s);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 0) return std::nullopt;
    return CivilTime{static_cast<std::uint32_t>(tm.tm_year + 1900), static_cast<std::uint32_t>(tm.tm_mon + 1),
                     static_cast<std::uint32_t>(tm.tm_mday),        static_cast<std::uint32_t>(tm.tm_hour),
                     static_cast<std::uint32_t>(tm.tm_min),         static_cast<std::uint32_t>(tm.tm_sec)};
}

std::int64_t wall_unix_us(const base::Clock& clock) {
    if (&clock == &base::system_clock()) {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    return clock.wall_unix_ms() * 1000;
}

std::optional<std::string> rfc3339_utc_us(std::int64_t unix_us) {
    std::int64_t secs = unix_us >= 0 ? unix_us / 1'000'000 : (unix_us - 999'999) / 1'000'000;
    auto micros = static_cast<std::int64_t>(unix_us - secs * 1'000'000);
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return std::nullopt;
    int year = tm.tm_year + 1900;
    if (year < 0 || year > 9999) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec, micros);
}

}  // namespace halvern::app::log_file
