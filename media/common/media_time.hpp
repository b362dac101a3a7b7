#pragma once
// A media time: a tick count with its clock rate (ticks per second). Two
// media times compare, and convert, at the larger of their rates.

#include <compare>
#include <cstdint>

#include "base/int128.hpp"

namespace pelago {

using Frequency = std::uint32_t;

class MediaTime {
public:
    constexpr MediaTime() = default;
    constexpr MediaTime(std::uint64_t ticks, Frequency frequency) : ticks_(ticks), frequency_(frequency) {}

    [[nodiscard]] constexpr std::uint64_t ticks() const { return ticks_; }
    [[nodiscard]] constexpr Frequency frequency() const { return frequency_; }

    // The same time at another rate: ticks × new rate ÷ old rate, rounded
    // down, computed without overflow.
    [[nodiscard]] constexpr MediaTime rebase(Frequency to) const {
        if (to == frequency_ || frequency_ == 0) return {ticks_, to};
        auto t = static_cast<halvern::base::u128>(ticks_) * to / frequency_;
        return {static_cast<std::uint64_t>(t), to};
    }

    friend constexpr bool operator==(const MediaTime& a, const MediaTime& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }
    friend constexpr std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b) {
        // a.ticks / a.f against b.ticks / b.f, cross-multiplied exactly.
        auto lhs = static_cast<halvern::base::u128>(a.ticks_) * b.frequency_;
        auto rhs = static_cast<halvern::base::u128>(b.ticks_) * a.frequency_;
        return lhs <=> rhs;
    }

private:
    std::uint64_t ticks_ = 0;
    Frequency frequency_ = 1;
};

}  // namespace pelago
