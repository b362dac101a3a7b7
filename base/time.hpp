#pragma once
// Time is injected: anything with deadlines, intervals or time stamps takes a
// `Clock`, and tests drive a `ManualClock` instead of sleeping.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace halvern::base {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using Millis = std::chrono::milliseconds;

// Whole milliseconds of a duration, rounded down (never negative for a
// non-negative duration).
[[nodiscard]] constexpr std::int64_t to_ms(Duration d) {
    return std::chrono::duration_cast<Millis>(d).count();
}

// The one floor of a signed count of milliseconds (a duration, a wall time)
// for a log field, a record or a count that cannot be negative: 0 for a
// negative count.
[[nodiscard]] constexpr std::uint64_t non_negative_ms(std::int64_t ms) {
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Whole milliseconds of a duration held to that floor: 0 for a negative
// duration.
[[nodiscard]] constexpr std::uint64_t whole_ms(Duration d) { return non_negative_ms(to_ms(d)); }

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic reading.
    [[nodiscard]] virtual Instant now() const = 0;
    // Wall clock, milliseconds since the Unix epoch (negative before 1970).
    [[nodiscard]] virtual std::int64_t wall_unix_ms() const = 0;
    // Time since the machine booted, including time spent suspended.
    [[nodiscard]] virtual Duration since_boot() const = 0;
};

// The machine's clocks.
class SystemClock final : public Clock {
public:
    [[nodiscard]] Instant now() const override;
    [[nodiscard]] std::int64_t wall_unix_ms() const override;
    [[nodiscard]] Duration since_boot() const override;
};

// The process-wide system clock.
[[nodiscard]] const Clock& system_clock();

// The one reading of the wall clock as Unix milliseconds for a record, a
// wire field or a log field that cannot be negative: 0 for a clock set
// before 1970.
[[nodiscard]] inline std::uint64_t unix_ms_now(const Clock& clock = system_clock()) {
    return non_negative_ms(clock.wall_unix_ms());
}

// A clock that moves only when told. Thread-safe.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t wall_unix_ms = 1'700'000'000'000,
                         Duration since_boot = std::chrono::hours(1));

    [[nodiscard]] Instant now() const override;
    [[nodiscard]] std::int64_t wall_unix_ms() const override;
    [[nodiscard]] Duration since_boot() const override;

    // Moves the monotonic, wall and boot readings forward together.
    void advance(Duration d);
    // Sets the wall clock alone (a jump of the system clock).
    void set_wall_unix_ms(std::int64_t ms);

private:
    mutable std::mutex mutex_;
    Instant now_;
    Duration wall_;  // since the Unix epoch
    Duration since_boot_;
};

}  // namespace halvern::base
