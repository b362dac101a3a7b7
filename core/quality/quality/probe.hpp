#pragma once
// The probe target: the desired bitrate pelago's estimator is told, which
// makes it probe towards it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/quality/quality/clock.hpp"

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
    // Set by the path-change and reopen re-anchors: the next counting move
    // goes out at once.
    bool path_reprobe_pending = false;
    // The quiet word in force: "drain", "brake-loss", "brake-rtt"; empty for
    // none.
    std::string_view probe_quiet;
    std::uint32_t probe_logged_kbps = 0;
};

void update_probe_target(QualityController& c);

}  // namespace halvern::core::quality
