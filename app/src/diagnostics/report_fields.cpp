#include "app/src/diagnostics/report_fields.hpp"

#include <chrono>
#include <mutex>

#include "app/src/diagnostics/json_values.hpp"
#include "app/src/diagnostics/records.hpp"

namespace halvern::app::diagnostics {

RecorderCopy take_recorder_lines(logging::FlightRecorder& recorder, base::Instant now) {
    RecorderCopy out;
    std::lock_guard lock(recorder.mutex);
    recorder.evict(now);
    out.recording = recorder.recording;
    out.evicted_by_age = recorder.evicted_by_age;
    out.evicted_by_size = recorder.evicted_by_size;
    out.text.reserve(static_cast<std::size_t>(recorder.bytes));
    for (const auto& line : recorder.lines) {
        out.text += *line.text;
        ++out.lines;
    }
    out.bytes = out.text.size();
    if (!recorder.lines.empty()) {
        const auto age = now - recorder.lines.front().at;
        out.span_s = age.count() > 0
                         ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count())
                         : 0;
    }
    return out;
}

base::json::Object report_fields(const LoggingView& logging, const RecorderCopy& recorder,
                                 const std::vector<std::string>& session_ids, std::uint64_t app_uptime_s,
                                 base::json::Value entry) {
    using base::json::Object;
    return Object{
        {"app_uptime_s", app_uptime_s},
        {"entry", std::move(entry)},
        {"log", Object{{"choice", text_or_null(logging.choice)},
                       {"default_level", logging.default_level},
                       {"env_override", text_or_null(logging.env_override)},
                       {"level", logging.level}}},
        {"recent_debug", Object{{"bytes", recorder.bytes},
                                {"evicted_by_age", recorder.evicted_by_age},
                                {"evicted_by_size", recorder.evicted_by_size},
                                {"filter", std::string(logging::kFlightRecorderFilter)},
                                {"lines", recorder.lines},
                                {"max_bytes", std::uint64_t{16'777'216}},
                                {"recording", recorder.recording},
                                {"span_s", recorder.span_s ? base::json::Value(*recorder.span_s) : base::json::Value(nullptr)},
                                {"window_s", std::uint64_t{900}}}},
        {"session_ids", copy_report_list(session_ids)},
    };
}

}  // namespace halvern::app::diagnostics
