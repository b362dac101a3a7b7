#pragma once
// The time text of the helper's log lines.

#include <cstdint>
#include <string>

namespace halvern::game_helper {

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
inline constexpr std::uint64_t kFiletimeUnixEpoch = 116'444'736'000'000'000ULL;

// A FILETIME as "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC, milliseconds truncated);
// a time before 1970 gives 1970-01-01T00:00:00.000Z.
[[nodiscard]] std::string format_filetime(std::uint64_t filetime);
// Unix milliseconds as a FILETIME (negative: 1970).
[[nodiscard]] std::uint64_t filetime_from_unix_ms(std::int64_t unix_ms);

}  // namespace halvern::game_helper
