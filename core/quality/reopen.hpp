#pragma once
// Reopening a stuck estimate: pelago's opening run again when its estimate
// stays far under what the session carried after one of our restarts.

#include <cstdint>
#include <string>

#include "core/quality/clock.hpp"
#include "core/quality/tick_input.hpp"

namespace halvern::core::quality {

struct QualityController;

struct ReopenState {
    std::uint32_t reopen_backoff = 0;
    std::uint32_t reopen_most_found_kbps = 0;
    bool loaded_after_reopen = false;
    TickClock since_reopen = TickClock::none();
    TickClock stuck_for;
    std::string reopen_view = "-";
};

// The tick's reopening step; gives the view ("due" lets a reopen be
// decided).
[[nodiscard]] std::string_view judge_reopening(QualityController& c, const TickInput& in);
// A reopen that could not be handed to the peer takes its back-off step back.
void take_back_reopen_backoff(QualityController& c);

}  // namespace halvern::core::quality
