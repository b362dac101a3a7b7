#pragma once
// A sink for tests: keeps every record so that a test can assert on target,
// level, message and fields. `ScopedCapture` installs one (with a filter
// letting everything through) for the life of the object.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log/filter.hpp"
#include "base/log/sink.hpp"

namespace halvern::log {

class CaptureSink final : public Sink {
public:
    void write(const Record& record) override;

    [[nodiscard]] std::vector<Record> records() const;
    // Records whose target and message match exactly.
    [[nodiscard]] std::vector<Record> find(std::string_view target, std::string_view message) const;
    [[nodiscard]] std::vector<Record> find(Level level, std::string_view message) const;
    // Records whose message contains `part`.
    [[nodiscard]] std::vector<Record> containing(std::string_view part) const;
    [[nodiscard]] std::size_t count(std::string_view message) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

class ScopedCapture {
public:
    explicit ScopedCapture(Level level = Level::Trace);
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;

    CaptureSink& sink() { return *sink_; }
    CaptureSink* operator->() { return sink_.get(); }

private:
    std::shared_ptr<CaptureSink> sink_;
    Filter previous_;
};

}  // namespace halvern::log
