#pragma once
// How what the reports task sees becomes a trigger: how the previous run
// ended, an outage of the server link judged on its awake time, a session
// that failed on this side with no sleep to explain it, one stall note per
// hang. The clocks come in as numbers: tick (since boot, sleep included),
// awake (sleep excluded), wall (Unix ms).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/src/diagnostics/auto/intake.hpp"
#include "app/src/diagnostics/auto/state.hpp"
#include "core/state/records/exit_kind.hpp"

namespace halvern::app::diagnostics::auto_reports {

inline constexpr std::uint64_t kOutageMinMs = 60'000;
inline constexpr std::uint64_t kSleepToleranceMs = 2'000;
inline constexpr std::size_t kMostTimedSessions = 16;
inline constexpr std::uint64_t kHangGapMs = 360'000;

struct LastExit {
    core::run_state::ExitKind kind = core::run_state::ExitKind::Unknown;
    std::optional<std::uint64_t> at;
};

// "Some(Panic)" or "None".
[[nodiscard]] std::string last_exit_text(const std::optional<LastExit>& exit);

// The crash trigger, if how the previous run ended asks for one.
[[nodiscard]] std::optional<Trigger> crash_trigger(const std::optional<LastExit>& exit,
                                                   std::optional<bool> pc_restarted, std::uint64_t wall_now);

namespace outage {
struct FirstConnect {};
struct NoneSeen {};
struct Short { std::uint64_t ms; };
struct Slept { std::uint64_t ms, slept_ms; };
struct Refused { std::uint64_t ms; };
struct Long { std::uint64_t ms; };
}  // namespace outage
using OutageJudgement =
    std::variant<outage::FirstConnect, outage::NoneSeen, outage::Short, outage::Slept, outage::Refused, outage::Long>;
// "Slept { ms: 900000, slept_ms: 880000 }"
[[nodiscard]] std::string outage_text(const OutageJudgement& judgement);

void link_down(AutoReportsState& state, std::uint64_t tick_now, std::uint64_t awake_now, bool refused);
// Judges the outage that ends (the queue's reconnect step is the caller's).
[[nodiscard]] OutageJudgement link_up(AutoReportsState& state, std::uint64_t tick_now, std::uint64_t awake_now);
[[nodiscard]] std::optional<Trigger> offline_trigger(const OutageJudgement& judgement, std::uint64_t wall_now);

void session_started(AutoReportsState& state, const std::string& id, std::uint64_t tick_now, std::uint64_t awake_now);
[[nodiscard]] std::optional<Trigger> session_ended(AutoReportsState& state, const std::string& id,
                                                   const std::string& reason, std::uint64_t tick_now,
                                                   std::uint64_t awake_now, std::uint64_t wall_now);

// None for a note of the hang already reported.
[[nodiscard]] std::optional<Trigger> stall_noted(AutoReportsState& state, const std::string& side, std::uint64_t at,
                                                 std::uint64_t tick_now);
// A hang counts once only when its note really opened a report.
void stall_taken(AutoReportsState& state, const std::string& side, const IntakeOutcome& outcome,
                 std::uint64_t tick_now);

void events_missed(AutoReportsState& state, std::uint64_t missed);

// How long the loop may sleep (tick-clock ms).
[[nodiscard]] std::uint64_t loop_timer(AutoReportsState& state, std::uint64_t tick_now, std::uint64_t wall_now);

}  // namespace halvern::app::diagnostics::auto_reports
