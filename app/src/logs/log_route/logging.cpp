#include "app/src/logs/log_route/logging.hpp"

#include "base/log/stderr_sink.hpp"

namespace halvern::app::logging {

void FlightRecorder::evict(base::Instant now) {
    while (!lines.empty()) {
        const Line& oldest = lines.front();
        std::uint64_t size = oldest.text->size();
        if (now > oldest.at && now - oldest.at > window) {
            ++evicted_by_age;
        } else if (bytes > byte_limit) {
            ++evicted_by_size;
        } else {
            break;
        }
        bytes = bytes > size ? bytes - size : 0;
        lines.pop_front();
    }
}

FlightRecorderSink::FlightRecorderSink(std::shared_ptr<FlightRecorder> recorder, const base::Clock& clock)
    : recorder_(std::move(recorder)), clock_(clock), filter_(*log::Filter::parse(kFlightRecorderFilter)) {}

void FlightRecorderSink::write(const log::Record& record) {
    if (record.level > filter_.level_for(record.target)) return;
    auto text = std::make_shared<const std::string>(log::format_line(record) + "\n");
    auto now = clock_.now();
    std::lock_guard lock(recorder_->mutex);
    if (!recorder_->recording) return;
    recorder_->bytes += text->size();
    recorder_->lines.push_back({now, std::move(text)});
    recorder_->evict(now);
}

}  // namespace halvern::app::logging
