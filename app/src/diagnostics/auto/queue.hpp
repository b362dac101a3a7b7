#pragma once
// The packed reports waiting for upload, at most 3, and the one upload in
// flight: when the first goes (connected, past its retry or the gap after
// the last sent report, within 9 attempts a window), what each outcome does
// to it and to the limits' record, and what a turned-off log drops. No
// clock, no I/O: the reports task feeds the times and does what comes out.

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/src/diagnostics/auto/send_step.hpp"
#include "app/src/diagnostics/auto/state.hpp"

namespace halvern::app::diagnostics::auto_reports {

inline constexpr std::uint64_t kZipCap = 200'000;
inline constexpr std::size_t kMostQueued = 3;
inline constexpr std::uint64_t kQueueTtlMs = 21'600'000;
inline constexpr std::size_t kMostAttemptsInWindow = 9;
inline constexpr std::uint32_t kMostAttempts = 3;
inline constexpr std::uint64_t kNetworkRetryMs = 300'000;
inline constexpr std::uint64_t kLongestServerWaitS = 3'600;

// The generation the log shows now: reports opened under another are
// dropped. The upload in flight's id when it must be stopped.
[[nodiscard]] std::optional<std::uint64_t> apply_log_generation(AutoReportsState& state, std::uint64_t generation);

// A packed report joins the queue (the oldest goes when 3 wait), unless
// the log turned off meanwhile or the reports closed.
void queue_packed(AutoReportsState& state, QueuedReport report);

[[nodiscard]] bool keep_within_ttl(std::uint64_t tick_now, const QueuedReport& report);
void note_wait_reason(AutoReportsState& state, std::optional<std::string_view> reason);

// An upload the task is to start: its attempt is in the record (write it
// before the upload begins; a failed write means it never starts).
struct UploadStart {
    AutoUploadJob job;
};
[[nodiscard]] std::optional<UploadStart> drive_queue(AutoReportsState& state, std::uint64_t tick_now,
                                                     std::uint64_t wall_now, bool log_on);

void take_outcome(AutoReportsState& state, AutoUploadOutcome outcome, std::uint64_t tick_now, std::uint64_t wall_now);

// On reconnect: reports that failed on the network may go at once.
void rearm_network_failures(AutoReportsState& state);

// Each count lowered by the report's, none below 0; counts at 0 removed.
void deduct_skipped(std::map<std::string, std::uint32_t>& counts, const std::map<std::string, std::uint32_t>& sent);

}  // namespace halvern::app::diagnostics::auto_reports
