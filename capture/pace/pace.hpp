#pragma once
// Frame pacing shared by every frame handler: keep only as many frames as
// the session's frame rate asks for, decided before any copy.

#include <cstdint>
#include <optional>

#include "base/time.hpp"

namespace halvern::capture {

struct PaceDecision {
    bool keep = false;
    std::optional<base::Instant> next_due;
};

// Whether a frame arriving at `now` is kept and the next due time. A frame a
// little early (within the smaller of a quarter interval and 4 ms) is kept;
// a frame a whole interval late restarts the schedule from now.
[[nodiscard]] PaceDecision pace_frame(base::Instant now, std::optional<base::Instant> next_due,
                                      std::chrono::microseconds interval);

// One second over the frame rate taken as at least 1, in whole microseconds.
[[nodiscard]] std::chrono::microseconds pacing_interval(std::uint32_t frame_rate);

}  // namespace halvern::capture
