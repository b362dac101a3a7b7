#pragma once
// The log files' side of logging as start-up uses it: the handle kept as
// managed state, the flight recorder, the router and its teardown. The file
// router itself (system.log, per-session files) comes with the logging
// subsystem; until then the router reports itself unavailable and the
// program logs to standard output only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/log/filter.hpp"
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

struct LogFileSettings {
    std::uint64_t system_log_rotate_bytes = 8'388'608;
    std::uint32_t system_log_rotations = 3;
    std::uint32_t session_keep_days = 7;
    std::uint32_t session_max_files = 100;
    std::uint64_t session_max_bytes = 209'715'200;
    std::uint64_t queue_lines = 128'000;
    std::uint32_t lost_lines_check_s = 1;
    std::uint32_t teardown_s = 3;
    std::uint32_t tail_max_s = 30;
};

// The running file log; told of each session's start and end.
struct LogRouter {
    std::filesystem::path logs_dir;
    void session_started(std::string_view) {}
    void session_ended(std::string_view) {}
};

struct RouterSetUpBefore {};
using RouterStart = std::variant<std::shared_ptr<LogRouter>, base::Error, RouterSetUpBefore>;

// Starts the file log in `logs_dir` with `directive`.
[[nodiscard]] RouterStart log_router(const base::Result<std::filesystem::path>& logs_dir,
                                     const LogFileSettings& settings, std::string_view directive);

// The logs folder: the data directory's `logs`.
[[nodiscard]] base::Result<std::filesystem::path> logs_dir();

// Closes the log files before the process exits; only the first call in a
// process does the work.
void teardown_log_files(std::string_view reason);
// The reason of the call that did the work, or none yet.
[[nodiscard]] std::optional<std::string> teardown_reason();

// The logging handle, managed state of the shell.
struct Logging {
    std::function<void(const log::Filter&)> reload;
    std::string build_label;
    std::atomic<bool> session_files{false};
    std::string session_filter;  // the filter's description for the session files
    std::shared_ptr<FlightRecorder> recorder;
    std::shared_ptr<LogRouter> router;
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

// Switches the per-session log files.
void set_session_log(Logging& logging, std::string_view description, bool lets_anything_through);

}  // namespace halvern::app::logging
