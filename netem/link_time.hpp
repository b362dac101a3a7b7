#pragma once
// Link time and durations of the emulated link: whole seconds plus
// nanoseconds, compared seconds first. Arithmetic stops at the ends of the
// range instead of wrapping, and a difference that would be negative is zero.

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <string>

namespace halvern::netem {

struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // below 1,000,000,000

    static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

    [[nodiscard]] static constexpr Duration max() {
        return {std::numeric_limits<std::uint64_t>::max(), kNanosPerSec - 1};
    }
    [[nodiscard]] static constexpr Duration from_nanos(std::uint64_t ns) {
        return {ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
    }
    [[nodiscard]] static constexpr Duration from_millis(std::uint64_t ms) {
        return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
    }
    // Seconds as a 64-bit float, rounded to the nearest nanosecond with ties
    // to even. Negative and NaN give zero; beyond the range gives `max()`.
    [[nodiscard]] static Duration from_secs_f64(double secs);
    // A non-negative std::chrono duration; a negative one gives zero.
    [[nodiscard]] static Duration from_chrono(std::chrono::nanoseconds d);

    [[nodiscard]] double as_secs_f64() const { return static_cast<double>(secs) + nanos / 1e9; }
    // The duration in milliseconds, as the `_ms` fields of events show it.
    [[nodiscard]] double as_ms_f64() const { return as_secs_f64() * 1000.0; }
    [[nodiscard]] constexpr bool is_zero() const { return secs == 0 && nanos == 0; }

    friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// a + b, `Duration::max()` when it would leave the range.
[[nodiscard]] Duration saturating_add(Duration a, Duration b);
// a − b, zero when b is later.
[[nodiscard]] Duration saturating_sub(Duration a, Duration b);

// The text form used in queue texts: the largest of s, ms, µs and ns in
// which the duration is at least 1, with the fraction it needs ("50ms",
// "1.5s", "0ns").
[[nodiscard]] std::string duration_text(Duration d);

}  // namespace halvern::netem
