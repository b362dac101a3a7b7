#pragma once
// Instants of the stack. The stack reads no clock: every instant comes from
// its owner's monotonic clock. Two sentinels stand for "long ago" and "never":
// `already_happened()` lies before every instant an owner passes in and
// `not_happening()` after all of them; adding a duration to a sentinel leaves
// it unchanged.

#include <chrono>

#include "base/time.hpp"

namespace pelago {

using Instant = halvern::base::Instant;
using Duration = halvern::base::Duration;

// Fixed ends of the monotonic scale rather than readings of the machine's
// clock: the monotonic clock starts near zero at boot, so no reading an
// owner passes in (nor an instant of a test's manual clock) can fall before
// the first or after the second, however long the machine has been up.
// Inline: the send path compares against them several times a packet.
//
// The start of the monotonic scale, before every instant an owner passes in.
[[nodiscard]] inline Instant already_happened() { return Instant{}; }
// A hundred years of 365 days after it, later than any instant an owner
// passes in.
[[nodiscard]] inline Instant not_happening() { return Instant{} + std::chrono::seconds(3'153'600'000LL); }

[[nodiscard]] inline bool is_sentinel(Instant t) { return t == already_happened() || t == not_happening(); }

// `t + d`, except that a sentinel stays what it is.
[[nodiscard]] inline Instant add(Instant t, Duration d) { return is_sentinel(t) ? t : t + d; }
// `t - d`, except that a sentinel stays what it is.
[[nodiscard]] inline Instant sub(Instant t, Duration d) { return is_sentinel(t) ? t : t - d; }

// `d` in seconds, with its fraction: the unit the rate and gain formulas
// are written in.
[[nodiscard]] inline double in_seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
// `s` seconds as a duration, cut to the duration's tick.
[[nodiscard]] inline Duration from_seconds(double s) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

}  // namespace pelago
