#include "app/src/logs/log_route/file_layer.hpp"

#include "base/log/line_format.hpp"

namespace halvern::app::log_route {

FileLayerSink::FileLayerSink(std::shared_ptr<RouterShared> router, log::Filter filter)
    : router_(std::move(router)), filter_(std::move(filter)) {}

void FileLayerSink::write(const log::Record& record) {
    {
        std::lock_guard lock(mutex_);
        if (record.level > filter_.level_for(record.target)) return;
    }
    // One buffer a thread, kept from line to line; one that a huge line
    // grew is let go after it.
    constexpr std::size_t kKeptRoom = 64 * 1024;
    thread_local std::string body;
    body.clear();
    log::append_line_body(body, record);
    route_parts(*router_, is_system_log_target(record.target),
                log_file::LineParts{record.wall_unix_ms, record.level, record.target, body});
    if (body.capacity() > kKeptRoom) std::string().swap(body);
}

void FileLayerSink::set_filter(log::Filter filter) {
    std::lock_guard lock(mutex_);
    filter_ = std::move(filter);
}

}  // namespace halvern::app::log_route
