#pragma once
// The quality controller's own time. Every clock of the controller is a
// duration in whole seconds and nanoseconds that the tick moves by exactly
// 200 ms: counting clocks saturate at the largest value, which also stands
// for "none" (or "never") and stays put when advanced; countdowns stop at
// zero. Nothing here reads a wall or monotonic clock, so a tick that does
// not run moves no clock.

#include <compare>
#include <cstdint>
#include <limits>
#include <string>

namespace halvern::core::quality {

class TickClock {
public:
    static constexpr std::uint32_t kTickMs = 200;

    constexpr TickClock() = default;
    [[nodiscard]] static constexpr TickClock zero() { return {}; }
    [[nodiscard]] static constexpr TickClock none() {
        return TickClock(std::numeric_limits<std::uint64_t>::max(), kMaxNanos);
    }
    [[nodiscard]] static constexpr TickClock from_ms(std::uint64_t ms) {
        return TickClock(ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u);
    }

    [[nodiscard]] constexpr bool is_none() const { return *this == none(); }
    [[nodiscard]] constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }

    // One tick on: +200 ms, saturating.
    constexpr void advance() { add_ms(kTickMs); }
    constexpr void add_ms(std::uint64_t ms) { *this = saturating_add(*this, from_ms(ms)); }
    // One tick of a countdown: -200 ms, stopping at zero.
    constexpr void count_down() { sub_ms(kTickMs); }
    // Takes `ms` off, stopping at zero; "none" stays "none".
    constexpr void sub_ms(std::uint64_t ms) {
        if (is_none()) return;
        const TickClock d = from_ms(ms);
        if (*this <= d) {
            *this = zero();
            return;
        }
        std::uint64_t s = secs_ - d.secs_;
        std::uint32_t n = nanos_;
        if (n < d.nanos_) {
            --s;
            n += 1'000'000'000u;
        }
        secs_ = s;
        nanos_ = n - d.nanos_;
    }

    // Whole milliseconds, saturating at the u64 maximum.
    [[nodiscard]] constexpr std::uint64_t ms() const {
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        if (secs_ > (max - nanos_ / 1'000'000u) / 1000) return max;
        return secs_ * 1000 + nanos_ / 1'000'000u;
    }
    [[nodiscard]] constexpr std::uint64_t whole_secs() const { return secs_; }

    // Against a policy value in milliseconds.
    [[nodiscard]] constexpr bool at_least_ms(std::uint64_t ms) const { return *this >= from_ms(ms); }
    [[nodiscard]] constexpr bool under_ms(std::uint64_t ms) const { return *this < from_ms(ms); }

    friend constexpr bool operator==(const TickClock&, const TickClock&) = default;
    friend constexpr auto operator<=>(const TickClock&, const TickClock&) = default;

private:
    static constexpr std::uint32_t kMaxNanos = 999'999'999u;
    constexpr TickClock(std::uint64_t secs, std::uint32_t nanos) : secs_(secs), nanos_(nanos) {}

    static constexpr TickClock saturating_add(TickClock a, TickClock b) {
        if (a.is_none() || b.is_none()) return none();
        std::uint64_t s = a.secs_;
        std::uint32_t n = a.nanos_ + b.nanos_;
        std::uint64_t carry = 0;
        if (n > kMaxNanos) {
            n -= 1'000'000'000u;
            carry = 1;
        }
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        if (s > max - b.secs_ || s + b.secs_ > max - carry) return none();
        return TickClock(s + b.secs_ + carry, n);
    }

    std::uint64_t secs_ = 0;
    std::uint32_t nanos_ = 0;
};

// Milliseconds for a log field: "never" for the largest value.
[[nodiscard]] std::string clock_text(TickClock c);

}  // namespace halvern::core::quality
