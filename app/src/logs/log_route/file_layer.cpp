#include "app/src/logs/log_route/file_layer.hpp"

namespace halvern::app::log_route {

namespace {

// A thread's buffer for the bodies it formats, kept from line to line. A
// thread may log while its thread-local objects are being destroyed; it
// then formats into a buffer of its own (`g_body_gone` is trivially
// destructible, so it stays readable to the end of the thread).
thread_local bool g_body_gone = false;
struct Body {
    Body() = default;
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
    ~Body() { g_body_gone = true; }
    std::string text;
};

}  // namespace

FileLayerSink::FileLayerSink(std::shared_ptr<RouterShared> router, log::Filter filter) : router_(std::move(router)) {
    filters_.push_back(std::make_unique<const log::Filter>(std::move(filter)));
    filter_.store(filters_.back().get(), std::memory_order_release);
}

void FileLayerSink::write(const log::Record& record) {
    if (record.level > filter_.load(std::memory_order_acquire)->level_for(record.target)) return;
    const bool system = is_system_log_target(record.target);
    if (g_body_gone) {
        std::string body;
        route_record(*router_, system, record, body);
        return;
    }
    // One that a huge line grew is let go after it.
    constexpr std::size_t kKeptRoom = 64 * 1024;
    thread_local Body kept;
    route_record(*router_, system, record, kept.text);
    if (kept.text.capacity() > kKeptRoom) std::string().swap(kept.text);
}

void FileLayerSink::set_filter(log::Filter filter) {
    std::lock_guard lock(set_mutex_);
    filters_.push_back(std::make_unique<const log::Filter>(std::move(filter)));
    filter_.store(filters_.back().get(), std::memory_order_release);
}

}  // namespace halvern::app::log_route
