#pragma once
// Restarts of pelago's bandwidth estimator (re-anchors) at a value taken
// from the controller's evidence, when the estimate was left far under what
// the path carries: after an application-limited pause, an outage, a clean
// collapse or a move to a more direct path; the end of an outage; the clean
// collapse hold with its spacing back-off; and the budget's choice between
// evidence and estimate while a collapse is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/quality/quality/clock.hpp"
#include "core/quality/quality/tick_input.hpp"

namespace halvern::core::quality {

struct QualityController;

enum class ReanchorTrigger : std::uint8_t {
    PauseResume,
    CleanCollapse,
    OutageResume,
    DrainResume,
    IdleClimb,
    HoldResume,
    PathChange,
    Reopen,
};
[[nodiscard]] std::string_view trigger_name(ReanchorTrigger t);

struct ReanchorRecord {
    std::optional<std::uint32_t> rtt_ms;
    std::optional<std::uint32_t> rtt_base_ms;
    std::optional<float> loss_pct;
    std::optional<std::uint32_t> probe_cap_kbps;
    std::uint32_t kbps = 0;
    std::uint32_t estimate_kbps = 0;
    std::uint32_t capacity_kbps = 0;
    ReanchorTrigger trigger = ReanchorTrigger::PauseResume;
};

// Candidate kinds in order of directness; unknown stands outside it.
enum class PathKind : std::uint8_t { Relay = 0, Reflexive = 1, Host = 2, Unknown = 255 };
[[nodiscard]] std::string_view path_kind_name(PathKind k);
// The peer's gauge byte: 1 relay, 2 reflexive, 3 host, anything else unknown.
[[nodiscard]] PathKind path_kind_of_gauge(std::uint8_t gauge);

struct PathChangeRecord {
    std::optional<std::uint32_t> old_rtt_ms;
    std::optional<std::uint32_t> new_rtt_min_ms;
    TickClock since_change;
    std::uint32_t new_reports = 0;
    PathKind from = PathKind::Unknown;
    PathKind to = PathKind::Unknown;
};

struct CollapseHold {
    TickClock held;
    std::uint64_t divergence_pct = 0;
    std::uint32_t anchor_kbps = 0;
};

struct RecoveryState {
    std::optional<std::uint32_t> pending_reanchor_kbps;
    std::optional<ReanchorRecord> last_reanchor;
    std::optional<CollapseHold> collapse_hold;
    std::uint32_t collapse_backoff = 0;
    std::string collapse_view = "-";
    // The estimate stood divergent on an earlier tick, and a fresh receiver
    // report has come in since: only such a report speaks of the path after
    // the estimate fell.
    bool divergent_before = false;
    bool divergence_heard = false;
    bool budget_follows_estimate = false;
    bool budget_stays_logged = false;
    std::optional<PathChangeRecord> path_change;
    TickClock since_path_reprobe = TickClock::none();
};

// Beside the drop check: the new path's round trips.
void note_path_change_report(QualityController& c, const TickInput& in);
// The tick's recovery steps, after the capacity evidence.
void run_recovery(QualityController& c, const TickInput& in);

// What a re-anchor with the opening run again forgot and replaced, for its
// decision line.
struct OpeningRestart {
    std::uint32_t probe_cap_kbps = 0;
    std::uint32_t probe_target_kbps = 0;
    std::uint32_t probe_target_was_kbps = 0;
    bool opening_was = false;
    std::uint64_t path_ms_was = 0;
    std::uint32_t best_estimate_forgotten_kbps = 0;
    std::uint32_t capacity_forgotten_kbps = 0;
    std::uint32_t informative_forgotten_kbps = 0;
    bool collapse_held = false;
};
OpeningRestart reanchor_with_opening(QualityController& c, ReanchorTrigger trigger, std::uint32_t kbps,
                                     std::uint32_t estimate_kbps);

// A re-anchor record of the current evidence.
[[nodiscard]] ReanchorRecord make_reanchor_record(const QualityController& c, ReanchorTrigger trigger,
                                                  std::uint32_t kbps, std::uint32_t estimate_kbps,
                                                  std::optional<std::uint32_t> probe_cap_kbps);

}  // namespace halvern::core::quality
