#pragma once
// What a report on request takes of the flight recorder (its lines joined,
// oldest first, after the eviction as of the moment of taking, with their
// count, size and span and the recorder's drop counters), and the extra
// report.json members the gathering hands to every packing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/src/diagnostics/logging_snapshot.hpp"
#include "app/src/logs/log_route/logging.hpp"
#include "base/json/value.hpp"
#include "base/time.hpp"

namespace halvern::app::diagnostics {

struct RecorderCopy {
    std::string text;
    bool recording = false;
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> span_s;  // none when no line was taken
    std::uint64_t evicted_by_age = 0;
    std::uint64_t evicted_by_size = 0;
};

// Under the recorder's lock, held only while copying.
[[nodiscard]] RecorderCopy take_recorder_lines(logging::FlightRecorder& recorder, base::Instant now);

// {app_uptime_s, entry, log, recent_debug, session_ids}, each object's
// members in byte order.
[[nodiscard]] base::json::Object report_fields(const LoggingView& logging, const RecorderCopy& recorder,
                                               const std::vector<std::string>& session_ids,
                                               std::uint64_t app_uptime_s, base::json::Value entry);

}  // namespace halvern::app::diagnostics
