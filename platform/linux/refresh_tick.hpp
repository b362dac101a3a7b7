#pragma once
// The refresh ticks on which the X11 monitor source gives its pictures, as
// a compositor presents frames on the display's refresh.

#include <algorithm>
#include <chrono>
#include <optional>

namespace halvern::platform::x11 {

// The tick after a picture given at `now` for the tick it waited for
// (none for the first picture): one refresh on, so that a wake that comes
// late does not push every later picture back, unless the picture missed a
// whole refresh; the ticks then start again from `now`.
template <class TimePoint, class Duration>
[[nodiscard]] TimePoint next_refresh_tick(TimePoint now, std::optional<TimePoint> tick, Duration refresh) {
    if (tick && now - *tick < refresh) return *tick + refresh;
    return now + refresh;
}

// Whether a pending change may be given at `now`: at or after its tick, or
// up to `early` before it when the change itself came within that margin.
// A screen drawing faster than the refresh is then taken as a frame lands,
// not held to a tick whose phase the first picture set (at 120 frames a
// second, 0 to 8 ms of age a picture); the ticks keep their place, so still
// at most one picture a refresh.
template <class TimePoint, class Duration>
[[nodiscard]] bool picture_ready(TimePoint now, std::optional<TimePoint> tick, TimePoint changed_at, Duration early) {
    if (!tick || now >= *tick) return true;
    return now >= *tick - early && changed_at >= *tick - early;
}

// How early a fresh change may be taken: a quarter refresh, at most 2 ms.
// The frame pacing after the source keeps a frame up to a quarter interval
// (at most 4 ms) early against ticks of its own, which start where its first
// frame was seen, a little after the source's; half of that allowance is
// left for the gap, so a picture taken early is not one the pacing drops.
template <class Duration>
[[nodiscard]] Duration early_margin(Duration refresh) {
    return std::min<Duration>(refresh / 4, std::chrono::duration_cast<Duration>(std::chrono::milliseconds(2)));
}

}  // namespace halvern::platform::x11
