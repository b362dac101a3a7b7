#pragma once
// The refresh ticks on which the X11 monitor source gives its pictures, as
// a compositor presents frames on the display's refresh.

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

}  // namespace halvern::platform::x11
