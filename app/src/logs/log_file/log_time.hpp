#pragma once
// The times the log files are written and named by: the writer's own lines
// stamp the UTC wall clock to the microsecond, session files are named and
// aged by the local calendar, daily files by UTC days.

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.hpp"

namespace halvern::app::log_file {

// A calendar date and time to the second.
struct CivilTime {
    std::uint32_t year = 1970;
    std::uint32_t month = 1;
    std::uint32_t day = 1;
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    std::uint32_t second = 0;

    friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date; a day past its
// month's end counts on into the next month (2024-02-30 is 2024-03-01).
[[nodiscard]] std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);

// Seconds of a calendar time on the same scale (days × 86,400 + the time
// of day), so that two local times compare as local times.
[[nodiscard]] std::int64_t civil_seconds(const CivilTime& t);

// The local calendar time of a Unix second; none when the system cannot
// say.
[[nodiscard]] std::optional<CivilTime> local_civil_time(std::int64_t unix_s);

// The wall clock in microseconds since 1970: to the microsecond on the
// machine's clock, from the milliseconds of any other.
[[nodiscard]] std::int64_t wall_unix_us(const base::Clock& clock);

// "2026-03-01T09:15:02.123456Z", or none when the time cannot be written.
[[nodiscard]] std::optional<std::string> rfc3339_utc_us(std::int64_t unix_us);

}  // namespace halvern::app::log_file
