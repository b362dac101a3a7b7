#pragma once
// The ladder itself: the rung in force, the filters the tick keeps for it,
// the arms raised each tick and what the dwell makes of them (descent,
// climb and the settle after a move).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/record.hpp"
#include "core/quality/quality/arms.hpp"
#include "core/quality/quality/clock.hpp"
#include "core/quality/quality/tick_input.hpp"

namespace halvern::core::quality {

struct QualityController;

// A debounced state line's clock: a change is logged at debug when the
// clock stands at `down_after_ms` or more (and the clock restarts), at trace
// otherwise.
struct LogClock {
    TickClock age = TickClock::none();
};

struct LadderState {
    std::size_t rung_index = 0;
    std::uint32_t live_estimate_kbps = 0;
    std::string move_reason;
    TickClock down_dwell;
    TickClock up_dwell;
    std::optional<std::size_t> climb_target;
    TickClock settle_left;
    std::uint32_t queue_peak_ms = 0;
    float late_ms = 0;
    float late_with_settle_ms = 0;
    float queue_pressure = 0;
    // Production over egress, from the averages of each: a tick in which the
    // link carried nothing and the next that carried two ticks' worth read
    // as what they are together, not as one tick of many times the rate.
    float growth = 1.0f;
    float growth_produced_kbps = 0;
    float growth_egress_kbps = 0;
    float produced_avg_kbps = 0;
    float spend = 0;
    float drop = 0;
    std::optional<float> qp;
    std::uint32_t qp_samples = 0;
    std::optional<float> encode_avg_ms;
    std::uint32_t cpu_streak = 0;
    std::optional<std::size_t> cpu_shed;
    TickClock cpu_held;
    LadderArms arms;
    LadderArms masked;
    bool slow_start = false;
    bool pacer_only = false;
    bool standing_in = false;
    bool holding = false;
    bool trouble = false;
    LogClock trouble_log, pacer_log, idle_log, encoder_hold_log, arms_log;
    bool longer_dwell_logged = false;
    bool rtt_alone_logged = false;
    bool silent_climb_logged = false;
};

// This tick's arms and what the climb search found.
struct ArmsReading {
    LadderArms arms;
    LadderArms masked;
    float reading = 0;
    std::optional<std::string> evidence;
    bool measured = false;
    std::uint32_t believed_kbps = 0;
    bool standing_in = false;
    // The rung's cap while it, not the link or a brake, holds the budget.
    std::optional<std::uint32_t> held_by_rung_cap_kbps;
    std::optional<std::size_t> link_to;
    std::optional<std::size_t> encoder_to;
    std::size_t climb_candidate = 0;
};

struct EncoderRoom {
    float projected_ms = 0;
    float climb_line_ms = 0;
};

// The tick's filters (queue pressure, the averages).
void feed_ladder_filters(QualityController& c, const TickInput& in);
void forget_cpu_streak(QualityController& c);
// The settle after a move; true while it runs (the tick then ends).
[[nodiscard]] bool run_settle(QualityController& c, const TickInput& in);
[[nodiscard]] ArmsReading raise_arms(QualityController& c, const TickInput& in);
// The dwell, the "ladder arms" line and the moves; true when a rung was
// moved to.
[[nodiscard]] bool run_dwell_and_moves(QualityController& c, const TickInput& in, const ArmsReading& r);

[[nodiscard]] std::optional<EncoderRoom> encoder_room(const QualityController& c, std::size_t index);

// A move: the rung, the reason, and every filter and clock a move resets.
void move_to(QualityController& c, std::size_t index, std::string_view reason);
// The settle after a move, on the rung in force: dwell clocks and encoder
// figures start again.
void restart_settle(QualityController& c);
// Growth starts again at 1, with no production or egress seen.
inline void reset_growth(LadderState& l) {
    l.growth = 1.0f;
    l.growth_produced_kbps = 0;
    l.growth_egress_kbps = 0;
}

// Logs a state line at debug when its clock allows, else at trace.
void debounced_line(const QualityController& c, LogClock& clock, std::string message,
                    std::initializer_list<log::Field> fields);

}  // namespace halvern::core::quality
