/*
 * Keeps one scheduled instant, next_, which try_tick tests and moves on and tick sleeps towards.
 */
#include "base/runtime/interval.hpp"

#include <boost/asio/awaitable.hpp>

#include "base/runtime/wait.hpp"

namespace halvern::base::rt {

Interval::Interval(Timers& timers, Duration period)
    : Interval(timers, period, saturating_add(timers.now(), period)) {}

// A period of zero or less becomes 1, so try_tick always divides by a positive number.
Interval::Interval(Timers& timers, Duration period, Instant first)
    : timers_(&timers), period_(period > Duration::zero() ? period : Duration(1)), next_(first) {}

std::optional<Instant> Interval::try_tick() {
    Instant now = timers_->now();
    if (now < next_) return std::nullopt;
    Instant tick = next_;
    // With next_ at 100, a period of 10 and now at 137, missed is 3: the call gives 100 and next_
    // becomes 140.
    auto missed = (now - tick) / period_;
    next_ = saturating_add(tick, period_ * (missed + 1));
    return tick;
}

Awaitable<Instant> Interval::tick() {
    for (;;) {
        if (auto t = try_tick()) co_return *t;
        co_await sleep_until(deadline());
    }
}

void Interval::reset() { next_ = saturating_add(timers_->now(), period_); }

}  // namespace halvern::base::rt
