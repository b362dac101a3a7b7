#pragma once
// What becomes of a trigger: dropped while the log or the reports are off,
// merged into the report already waiting for its lines, refused by a limit
// (and counted for the next report), or opened as a new waiting report.
// The limits run over a rolling 24 h window: 3 reports sent or queued, 2
// of one kind, 15 minutes between reports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/diagnostics/auto/state.hpp"

namespace halvern::app::diagnostics::auto_reports {

inline constexpr std::uint64_t kWindowMs = 86'400'000;
inline constexpr std::size_t kPerWindow = 3;
inline constexpr std::size_t kPerTrigger = 2;
inline constexpr std::uint64_t kMinGapMs = 900'000;

// Allow, or the name of the limit that refused ("per_window",
// "per_trigger", "min_gap").
struct LimitVerdict {
    std::optional<std::string_view> block;
    [[nodiscard]] std::string text() const;  // Allow, Block("min_gap")
};

enum class IntakeKind { Ignored, Closed, Opened, Merged, Skipped };
struct IntakeOutcome {
    IntakeKind kind = IntakeKind::Ignored;
    std::string_view limit;  // for Skipped
    [[nodiscard]] std::string text() const;  // Opened, Skipped("per_trigger")
    friend bool operator==(const IntakeOutcome&, const IntakeOutcome&) = default;
};

// A detail of 1 to 64 bytes of a-z, 0-9, "-", ".", ":", "=", "_".
[[nodiscard]] bool detail_passes(std::string_view detail);

[[nodiscard]] Trigger make_trigger(TriggerKind kind, std::uint64_t at, std::string_view detail,
                                   std::optional<std::string> session);

[[nodiscard]] IntakeOutcome take_trigger(AutoReportsState& state, Trigger trigger, std::uint64_t tick_now,
                                         std::uint64_t wall_now, bool log_on);

[[nodiscard]] LimitVerdict limits_verdict(AutoReportsState& state, TriggerKind kind, std::uint64_t wall_now);

// Marks and attempt times later than now are lowered to now, those a
// window old or older go. Sets no write flag.
void prune_limits_window(LimiterRecord& record, std::uint64_t wall_now);

// Off for the rest of the run: the first reason stays, whatever waits or
// is queued is dropped and the upload in flight forgotten.
void close_auto_reports(AutoReportsState& state, std::string reason);

// `Some(420000)` or `None`.
[[nodiscard]] std::string optional_ms_text(const std::optional<std::uint64_t>& ms);

}  // namespace halvern::app::diagnostics::auto_reports
