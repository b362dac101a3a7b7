#include "app/src/standins/log_files.hpp"

#include "base/log/log.hpp"
#include "base/log/stderr_sink.hpp"
#include "core/state/config/data_dir.hpp"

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

RouterStart log_router(const base::Result<std::filesystem::path>& logs, const LogFileSettings&, std::string_view) {
    if (!logs) return logs.error();
    return base::Error("this build writes no log files yet");
}

base::Result<std::filesystem::path> logs_dir() {
    auto dir = core::paths::data_dir();
    if (!dir) return base::fail(dir.error());
    return *dir / "logs";
}

namespace {
std::mutex& teardown_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::optional<std::string>& teardown_slot() {
    static auto* s = new std::optional<std::string>();
    return *s;
}
}  // namespace

void teardown_log_files(std::string_view reason) {
    {
        std::lock_guard lock(teardown_mutex());
        if (teardown_slot()) return;
        teardown_slot() = std::string(reason);
    }
    HLOG_DEBUG("halvern_app_lib::logging", "log files: closed before the exit", {"reason", reason});
    log::flush();
    std::fflush(stdout);
}

std::optional<std::string> teardown_reason() {
    std::lock_guard lock(teardown_mutex());
    return teardown_slot();
}

void set_session_log(Logging& logging, std::string_view description, bool lets_anything_through) {
    logging.session_filter = std::string(description);
    logging.session_files.store(lets_anything_through);
}

}  // namespace halvern::app::logging
