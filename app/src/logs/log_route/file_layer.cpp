#include "app/src/logs/log_route/file_layer.hpp"

#include "base/log/stderr_sink.hpp"

namespace halvern::app::log_route {

FileLayerSink::FileLayerSink(std::shared_ptr<RouterShared> router, log::Filter filter)
    : router_(std::move(router)), filter_(std::move(filter)) {}

void FileLayerSink::write(const log::Record& record) {
    {
        std::lock_guard lock(mutex_);
        if (record.level > filter_.level_for(record.target)) return;
    }
    std::string line = log::format_line(record);
    line.push_back('\n');
    route_line(*router_, is_system_log_target(record.target), line);
}

void FileLayerSink::set_filter(log::Filter filter) {
    std::lock_guard lock(mutex_);
    filter_ = std::move(filter);
}

}  // namespace halvern::app::log_route
