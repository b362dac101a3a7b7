#pragma once
// The watchdog's log: one file a day in the logs folder,
// "halvern-watchdog.{UTC date}.log", the newest 7 kept (older ones removed
// when it opens). Each line is written and flushed on the thread that logs
// it: the watchdog has one thread and may be killed at any moment. A file
// not of its own at the name is never appended to: a fresh one is started
// (`platform::open_own_log_file`).

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/log/sink.hpp"
#include "platform/files.hpp"

namespace halvern::app::updater {

inline constexpr const char* kWatchdogLogPrefix = "halvern-watchdog";
inline constexpr std::size_t kWatchdogLogsKept = 7;

// "halvern-watchdog.2026-12-14.log" for a Unix millisecond of that UTC day
// (the first day for one before 1970).
[[nodiscard]] std::string watchdog_log_name(std::int64_t unix_ms);

class WatchdogDailyLog final : public log::Sink {
public:
    WatchdogDailyLog(std::filesystem::path folder, platform::FileSystem& files = platform::real_files());
    void write(const log::Record& record) override;
    void flush() override;

private:
    void open_for(const std::string& name, const log::Record& record);

    std::mutex mutex_;
    std::filesystem::path folder_;
    platform::FileSystem& files_;
    std::string name_;
    std::unique_ptr<platform::WritableFile> file_;
};

}  // namespace halvern::app::updater
