/*
 * Keeps or skips a frame by comparing its arrival with a due time that the caller stores and
 * passes back.
 */
#include "capture/pace/pace.hpp"

#include <algorithm>

namespace halvern::capture {

PaceDecision pace_frame(base::Instant now, std::optional<base::Instant> next_due, std::chrono::microseconds interval) {
    if (!next_due) return {true, now + interval};
    if (now >= *next_due) {
        auto lateness = now - *next_due;
        // At a 33,333 microsecond interval, a frame 40 ms late would otherwise leave the next due
        // time 6,667 microseconds in the past.
        return {true, lateness >= interval ? now + interval : *next_due + interval};
    }
    auto earliness = *next_due - now;
    auto tolerance = std::min<base::Duration>(std::chrono::duration_cast<base::Duration>(interval) / 4,
                                              std::chrono::milliseconds(4));
    if (earliness <= tolerance) return {true, *next_due + interval};
    return {false, next_due};
}

std::chrono::microseconds pacing_interval(std::uint32_t frame_rate) {
    return std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(frame_rate, 1));
}

}  // namespace halvern::capture
