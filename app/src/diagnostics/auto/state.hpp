#pragma once
// The automatic reports task's state, owned by the task alone: the limits'
// record, the report waiting for the lines after its event, the packed
// reports waiting for upload and the upload in flight. Times are named by
// their clock: tick (since boot, sleep included), wall (Unix ms).

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/src/diagnostics/limiter_record.hpp"
#include "app/src/diagnostics/upload/meta.hpp"
#include "app/src/diagnostics/upload/outcome.hpp"

namespace halvern::app::diagnostics::auto_reports {

using TriggerKind = upload::AutoTrigger;

struct Trigger {
    std::optional<std::string> detail;  // only one that passed the detail contract
    std::optional<std::string> session;
    std::uint64_t at = 1;  // wall clock, never 0
    TriggerKind kind = TriggerKind::Crash;
};

inline constexpr std::size_t kMostMerged = 16;
inline constexpr std::uint64_t kLinesWaitMs = 30'000;

struct WaitingReport {
    std::vector<Trigger> merged;  // at most 16
    Trigger trigger;
    std::uint64_t id = 0;
    std::uint64_t deadline = 0;   // tick clock
    std::uint64_t opened_at = 0;  // wall clock
    std::uint64_t generation = 0;
    std::uint32_t merged_dropped = 0;
};

struct QueuedReport {
    std::optional<std::uint64_t> not_before;  // tick clock
    upload::PreparedUpload upload;
    std::map<std::string, std::uint32_t> skipped;
    TriggerKind trigger = TriggerKind::Crash;
    std::uint64_t id = 0;
    std::uint64_t opened_at = 0;  // wall clock
    std::uint64_t generation = 0;
    std::uint64_t queued_at = 0;  // tick clock
    std::uint32_t attempts = 0;
    bool failed_on_network = false;
    bool retried = false;
};

struct TimedSession {
    std::string id;
    std::uint64_t tick = 0;
    std::uint64_t awake = 0;
};

struct HangRecord {
    std::uint64_t start = 0;  // tick clock
    std::uint64_t last = 0;   // tick clock
    std::uint32_t notes = 1;
};

struct ClockPair {
    std::uint64_t tick = 0;
    std::uint64_t awake = 0;
};

struct AutoReportsState {
    LimiterRecord record;
    bool write_needed = false;
    std::optional<std::filesystem::path> record_path;
    std::optional<std::string> off_reason;
    std::uint64_t log_generation = 0;
    std::optional<WaitingReport> waiting;
    std::deque<QueuedReport> queue;
    std::optional<std::uint64_t> upload_in_flight;
    std::optional<TriggerKind> trigger_in_flight;
    std::optional<std::string> wait_reason;
    std::uint64_t next_id = 1;
    bool connected = false;
    bool link_was_up = false;
    bool refused = false;
    std::optional<ClockPair> outage_start;
    std::deque<TimedSession> sessions;  // oldest first, at most 16
    std::map<std::string, HangRecord> hangs;
    std::optional<bool> pc_restarted;
};

}  // namespace halvern::app::diagnostics::auto_reports
