#pragma once
// Reopening a stuck estimate: pelago's opening run again when its estimate
// stays far under what the session carried after one of our restarts.

#include <cstdint>
#include <optional>
#include <string>

#include "core/quality/quality/clock.hpp"
#include "core/quality/quality/tick_input.hpp"

namespace halvern::core::quality {

struct QualityController;
struct OpeningRestart;

// A run of ticks with the estimate under the stuck line.
struct StuckStretch {
    TickClock start;  // `since_reanchor` when it began
    TickClock age;
    bool after_restart = false;
};

struct ReopenState {
    std::uint32_t reopen_backoff = 0;
    std::uint32_t reopen_most_found_kbps = 0;
    bool loaded_after_reopen = false;
    TickClock since_reopen = TickClock::none();
    TickClock stuck_for;
    std::optional<StuckStretch> stuck_stretch;
    std::string reopen_view = "-";
};

// The session peak over 16: under it, with media flowing, the estimate is
// stuck (never when the line is under the loaded floor).
[[nodiscard]] std::uint32_t stuck_line_kbps(const QualityController& c);
// The wait after the last reopening at the back-off in force.
[[nodiscard]] std::uint64_t reopen_spacing_ms(std::uint32_t backoff);

// The tick's reopening step; gives the view ("due" lets a reopen be
// decided).
[[nodiscard]] std::string_view judge_reopening(QualityController& c, const TickInput& in);
// A reopen re-anchor was decided on this tick.
void note_reopen(QualityController& c, const TickInput& in, std::uint32_t kbps, const OpeningRestart& o);
// A reopen that could not be handed to the peer takes its back-off step back.
void take_back_reopen_backoff(QualityController& c);

}  // namespace halvern::core::quality
