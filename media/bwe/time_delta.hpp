#pragma once
// Signed durations of the estimator, and instants moved by durations.
//
// A `TimeDelta` is the difference of two instants where either may be one of
// the stack's sentinels: "long ago" minus a real instant is minus infinity,
// "never" minus one is plus infinity. Real differences keep their sign and
// magnitude to the nanosecond.

#include <chrono>
#include <cstdint>

#include "media/common/time.hpp"

namespace pelago::bwe {

class TimeDelta {
public:
    enum class Kind : std::uint8_t { NegativeInfinity, Negative, Positive, PositiveInfinity };

    constexpr TimeDelta() = default;
    // Positive (zero included) or negative, by the sign of `d`.
    [[nodiscard]] static constexpr TimeDelta of(std::chrono::nanoseconds d) {
        return d < std::chrono::nanoseconds::zero() ? TimeDelta(Kind::Negative, -d) : TimeDelta(Kind::Positive, d);
    }
    [[nodiscard]] static constexpr TimeDelta negative_infinity() { return TimeDelta(Kind::NegativeInfinity, {}); }
    [[nodiscard]] static constexpr TimeDelta positive_infinity() { return TimeDelta(Kind::PositiveInfinity, {}); }
    [[nodiscard]] static constexpr TimeDelta zero() { return TimeDelta(Kind::Positive, {}); }

    [[nodiscard]] constexpr Kind kind() const { return kind_; }
    // The size of a finite delta (never negative); zero for the infinities.
    [[nodiscard]] constexpr std::chrono::nanoseconds magnitude() const { return magnitude_; }
    [[nodiscard]] constexpr bool is_positive_span_above(std::chrono::nanoseconds d) const {
        return kind_ == Kind::Positive && magnitude_ > d;
    }

    // Half the delta, rounded towards zero to the nanosecond; the sign stays.
    [[nodiscard]] constexpr TimeDelta half() const { return TimeDelta(kind_, magnitude_ / 2); }

    // Signed sum; an infinity absorbs a finite operand (of two opposite
    // infinities the left one stays).
    friend TimeDelta operator+(TimeDelta a, TimeDelta b);
    TimeDelta& operator+=(TimeDelta b) { return *this = *this + b; }

    friend constexpr bool operator==(const TimeDelta&, const TimeDelta&) = default;

private:
    constexpr TimeDelta(Kind k, std::chrono::nanoseconds m) : kind_(k), magnitude_(m) {}
    Kind kind_ = Kind::Positive;
    std::chrono::nanoseconds magnitude_{0};
};

// The delta in seconds: minus or plus its magnitude, or an infinity.
[[nodiscard]] double signed_duration_secs(TimeDelta d);

// `later - earlier`. A sentinel operand gives an infinity: `not_happening()`
// as `later` or `already_happened()` as `earlier` give plus infinity, the
// other way round minus infinity.
[[nodiscard]] TimeDelta delta_between(Instant later, Instant earlier);

// `later - earlier` in milliseconds, with the infinities of `delta_between`.
[[nodiscard]] double ms_between(Instant later, Instant earlier);

// `t + d`; the sentinels come back unchanged. An instant that would leave
// the clock's range is a fault ("overflow when adding duration to instant").
[[nodiscard]] Instant instant_add_delta(Instant t, Duration d);

}  // namespace pelago::bwe
