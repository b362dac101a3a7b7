#pragma once
// The logging handle kept as managed state of the shell ("logging"): the
// filter's reload, the level chosen in the settings, the log router, and
// the flight recorder that keeps the recent debug lines in memory for a
// diagnostics report whatever the file's level.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/logs/log_route/router.hpp"
#include "base/log/filter.hpp"
#include "base/log/level.hpp"
#include "base/log/sink.hpp"
#include "base/time.hpp"

namespace halvern::app::logging {

// The recent lines kept in memory for a diagnostics report.
struct FlightRecorder {
    struct Line {
        base::Instant at;
        std::shared_ptr<const std::string> text;
    };
    std::mutex mutex;
    std::deque<Line> lines;
    std::uint64_t bytes = 0;
    std::uint64_t evicted_by_age = 0;
    std::uint64_t evicted_by_size = 0;
    bool recording = true;
    std::uint64_t byte_limit = 16'777'216;
    base::Duration window = std::chrono::seconds(900);

    // Drops, as of `now`, the lines past the window or over the limit.
    // With the lock held.
    void evict(base::Instant now);
};

inline constexpr std::string_view kFlightRecorderFilter = "warn,halvern=debug";

// The sink that appends to the recorder what passes its own filter.
class FlightRecorderSink final : public log::Sink {
public:
    FlightRecorderSink(std::shared_ptr<FlightRecorder> recorder, const base::Clock& clock = base::system_clock());
    void write(const log::Record& record) override;
    [[nodiscard]] const log::Filter& filter() const { return filter_; }

private:
    std::shared_ptr<FlightRecorder> recorder_;
    const base::Clock& clock_;
    log::Filter filter_;
};

// The logging handle, managed state of the shell.
struct Logging {
    std::function<void(const log::Filter&)> reload;
    std::string build_label;
    std::shared_ptr<FlightRecorder> recorder;
    std::shared_ptr<log_route::RouterShared> router;
    std::optional<std::string> filter_override;
    // The level chosen in the settings (none: the build's default, debug),
    // behind its own lock.
    std::mutex choice_mutex;
    std::optional<log::Level> choice;
    // Grows by one each time off is chosen; automatic reports opened before
    // it are dropped.
    std::atomic<std::uint64_t> log_off_generation{0};
    bool release_channel = false;
};

}  // namespace halvern::app::logging
