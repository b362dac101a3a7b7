#pragma once
// The startup window: the first seconds of a session, when the ordinary
// ladder would read pelago's slow start as trouble. A receiver rule and a
// queue rule settle early whether the link is thin; the slow-start mask
// keeps the production and quantiser arms down meanwhile.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/quality/quality/clock.hpp"
#include "core/quality/quality/tick_input.hpp"

namespace halvern::core::quality {

struct QualityController;

struct StartupWindow {
    bool startup_done = false;
    TickClock warm;
    TickClock trying;
    std::uint32_t peak_kbps = 0;
    std::optional<std::string> startup_evidence;
    TickClock startup_queue_clock;
    std::array<std::uint32_t, 10> egress_ring{};
    std::array<std::uint32_t, 10> queue_ring{};
    std::size_t ring_at = 0;
    std::uint32_t ticks = 0;
    bool startup_queue_closed = false;
    std::optional<std::size_t> pending_jump;
    bool not_thin_logged = false;
};

void startup_bookkeeping(QualityController& c, const TickInput& in);
// The pending queue jump; a rung moved to ends the tick.
[[nodiscard]] bool startup_pending_jump(QualityController& c, const TickInput& in);
// The receiver rule; a rung moved to ends the tick.
[[nodiscard]] bool startup_receiver_rule(QualityController& c, const TickInput& in);
void startup_slow_start_mask(QualityController& c, const TickInput& in);

}  // namespace halvern::core::quality
