#include "base/log/capture_sink.hpp"

#include "base/log/log.hpp"

namespace halvern::log {

void CaptureSink::write(const Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<Record> CaptureSink::find(std::string_view target, std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<Record> out;
    for (const auto& r : records_) {
        if (r.target == target && r.message == message) out.push_back(r);
    }
    return out;
}

std::vector<Record> CaptureSink::find(Level level, std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<Record> out;
    for (const auto& r : records_) {
        if (r.level == level && r.message == message) out.push_back(r);
    }
    return out;
}

std::vector<Record> CaptureSink::containing(std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::vector<Record> out;
    for (const auto& r : records_) {
        if (r.message.find(part) != std::string::npos) out.push_back(r);
    }
    return out;
}

std::size_t CaptureSink::count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : records_) n += r.message == message ? 1 : 0;
    return n;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

ScopedCapture::ScopedCapture(Level level) : sink_(std::make_shared<CaptureSink>()), previous_(current_filter()) {
    set_filter(Filter(level));
    add_sink(sink_);
}

ScopedCapture::~ScopedCapture() {
    remove_sink(sink_);
    set_filter(previous_);
}

}  // namespace halvern::log
