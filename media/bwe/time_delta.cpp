/*
 * Adds and measures signed durations and moves instants. Infinities and sentinels are sorted out
 * before any arithmetic, so they never enter a sum. The two additions on real values are checked
 * and end in a fault on overflow. Milliseconds are derived from the seconds, which come from the
 * delta.
 */
#include "media/bwe/time_delta.hpp"

#include <limits>

#include "media/common/fault.hpp"

namespace pelago::bwe {

namespace {

std::chrono::nanoseconds checked_sum(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a.count(), b.count(), &out)) detail::fault("overflow when adding durations");
    return std::chrono::nanoseconds(out);
}

}  // namespace

TimeDelta operator+(TimeDelta a, TimeDelta b) {
    using K = TimeDelta::Kind;
    if (a.kind_ == K::NegativeInfinity || a.kind_ == K::PositiveInfinity) return a;
    if (b.kind_ == K::NegativeInfinity || b.kind_ == K::PositiveInfinity) return b;
    // Puts the sign back on the magnitude so one checked addition serves all cases: 5 ms and -7 ms
    // give -2 ms, which of() splits again.
    const auto signed_of = [](TimeDelta d) { return d.kind() == K::Negative ? -d.magnitude() : d.magnitude(); };
    return TimeDelta::of(checked_sum(signed_of(a), signed_of(b)));
}

double signed_duration_secs(TimeDelta d) {
    using K = TimeDelta::Kind;
    switch (d.kind()) {
        case K::NegativeInfinity: return -std::numeric_limits<double>::infinity();
        case K::PositiveInfinity: return std::numeric_limits<double>::infinity();
        case K::Negative: return -std::chrono::duration<double>(d.magnitude()).count();
        case K::Positive: break;
    }
    return std::chrono::duration<double>(d.magnitude()).count();
}

TimeDelta delta_between(Instant later, Instant earlier) {
    if (later == not_happening() || earlier == already_happened()) {
        // The same sentinel on both sides is no infinity; it falls through to the subtraction and
        // gives zero.
        if (later != earlier) return TimeDelta::positive_infinity();
    }
    if (later == already_happened() || earlier == not_happening()) {
        if (later != earlier) return TimeDelta::negative_infinity();
    }
    return TimeDelta::of(std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier));
}

double ms_between(Instant later, Instant earlier) { return 1000.0 * signed_duration_secs(delta_between(later, earlier)); }

Instant instant_add_delta(Instant t, Duration d) {
    if (is_sentinel(t)) return t;
    Duration::rep out = 0;
    // Catches both ends of the range, since `d` may be negative.
    if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out)) {
        detail::fault("overflow when adding duration to instant");
    }
    return Instant(Duration(out));
}

}  // namespace pelago::bwe
