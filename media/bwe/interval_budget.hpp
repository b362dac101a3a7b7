#pragma once
// A byte budget refilled at a target rate: what is sent is taken from it,
// and what is not sent carries over up to 500 ms of the target rate. The
// application-limited detector reads how full it is.

#include <cstdint>

#include "media/common/time.hpp"

namespace pelago::bwe {

class IntervalBudget {
public:
    static constexpr double kWindowSeconds = 0.5;

    IntervalBudget(double target_rate, bool can_build_up_underuse);

    // A new refill rate; the remaining bytes are clamped to the new bounds.
    void set_target_rate(double target_rate);
    // `elapsed` of refill after `bytes` were spent.
    void update(std::uint64_t bytes, Duration elapsed);

    [[nodiscard]] double target_rate() const { return target_rate_; }
    [[nodiscard]] std::int64_t max_bytes() const { return max_bytes_; }
    [[nodiscard]] std::int64_t bytes_remaining() const { return remaining_; }
    // remaining / max, 0 when the budget holds nothing.
    [[nodiscard]] double ratio() const;

private:
    double target_rate_;
    std::int64_t max_bytes_ = 0;
    std::int64_t remaining_ = 0;
    bool can_build_up_underuse_;
};

}  // namespace pelago::bwe
