#pragma once
// What the path has really carried, kept beside the raw estimate: when
// media counts as flowing, when the estimate is a measurement, the best
// estimate seen, the informative floor (the estimate as the link confirmed
// it under load), the capacity evidence, the application-limited clock and
// the restart echo that keeps our own restart value from passing for
// evidence.

#include <array>
#include <cstdint>
#include <optional>

#include "core/quality/quality/clock.hpp"
#include "core/quality/quality/tick_input.hpp"

namespace halvern::core::quality {

struct QualityController;

// pelago's opening estimate at the peer's set-up, and the least value a
// reopening restarts at.
inline constexpr std::uint32_t kPeerStartEstimateKbps = 600;

struct EstimateEvidence {
    std::optional<std::uint32_t> opening_kbps;
    bool estimate_measured = false;
    bool media_flowing = false;
    std::uint32_t best_estimate_kbps = 0;
    bool best_estimate_rose = false;
    std::uint32_t informative_kbps = 0;
    bool informative_only_opening = false;
    std::uint32_t session_peak_kbps = 0;
    TickClock loaded_streak;
    bool loaded_streak_logged = false;
    TickClock since_loaded = TickClock::none();
    std::uint32_t capacity_kbps = 0;
    std::uint32_t carried_egress_kbps = 0;
    TickClock app_limited;
    TickClock pause_resume_window;
    TickClock since_reanchor = TickClock::none();
    bool restart_echo_logged = false;
    std::uint32_t interval_peak_estimate_kbps = 0;
    std::array<std::uint32_t, 5> recent_egress{};
    std::size_t recent_egress_at = 0;
    // Derived each tick.
    bool feedback_live = false;

    [[nodiscard]] std::uint32_t evidence_kbps() const {
        return informative_kbps > capacity_kbps ? informative_kbps : capacity_kbps;
    }
};

// The tick's steps, in the tick's order.
void note_media_flowing(QualityController& c, const TickInput& in);
void note_opening_value(QualityController& c, const TickInput& in);
void account_tick(QualityController& c, const TickInput& in);
void judge_feedback_live(QualityController& c, const TickInput& in);
void note_best_estimate(QualityController& c, const TickInput& in);
void follow_informative_floor(QualityController& c, const TickInput& in);
void check_estimate_drop(QualityController& c, const TickInput& in);
// While drain mode holds the tick.
void evidence_while_draining(QualityController& c);
void count_app_limited(QualityController& c, const TickInput& in);
void raise_capacity_evidence(QualityController& c, const TickInput& in);

// A rate decayed by one tick of the informative half-life.
[[nodiscard]] std::uint32_t decay_one_tick(std::uint32_t kbps, std::uint32_t half_life_ms);

// The tick's effective encoder budget: the rung's budget under the brake's
// cap, pushed back by our queue.
[[nodiscard]] std::uint32_t effective_budget_kbps(const QualityController& c);

}  // namespace halvern::core::quality
