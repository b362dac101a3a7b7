#pragma once
// The probe target: the desired bitrate pelago's estimator is told, which
// makes it probe towards it.

#include <cstdint>
#include <optional>

#include "core/quality/clock.hpp"

namespace halvern::core::quality {

struct QualityController;

struct ProbeState {
    bool probe_opening = true;
    TickClock path_ms;
    TickClock session_ms;
    std::optional<std::uint32_t> probe_target_request;
    std::uint32_t probe_sent_kbps = 0;
    TickClock since_probe_move = TickClock::none();
    bool capacity_evidence_seen = false;
    std::uint32_t capacity_peak_kbps = 0;
    bool send_now = false;
};

void update_probe_target(QualityController& c);

}  // namespace halvern::core::quality
