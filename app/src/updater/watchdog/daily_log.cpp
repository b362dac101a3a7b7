#include "app/src/updater/watchdog/daily_log.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/log/stderr_sink.hpp"
#include "base/time.hpp"
#include "platform/own_log_file.hpp"

namespace halvern::app::updater {

namespace {

bool is_watchdog_log(std::string_view name) {
    std::string prefix = std::string(kWatchdogLogPrefix) + ".";
    return name.size() == prefix.size() + 10 + 4 && name.starts_with(prefix) && name.ends_with(".log");
}

}  // namespace

std::string watchdog_log_name(std::int64_t unix_ms) {
    // The UTC date is the first ten characters of the line's time stamp.
    const auto stamp = static_cast<std::int64_t>(base::non_negative_ms(unix_ms));
    return fmt::format("{}.{}.log", kWatchdogLogPrefix, log::format_utc_ms(stamp).substr(0, 10));
}

WatchdogDailyLog::WatchdogDailyLog(std::filesystem::path folder, platform::FileSystem& files)
    : folder_(std::move(folder)), files_(files) {}

void WatchdogDailyLog::open_for(const std::string& name, const log::Record& record) {
    file_.reset();
    name_ = name;
    auto opened = platform::open_own_log_file(files_, folder_ / name);
    if (opened) {
        file_ = std::move(opened->file);
        // Said in the file itself, stamped as the line that opened it: this
        // is the log's sink, and a line logged from here would come back.
        if (opened->replaced) {
            log::Record note{log::Level::Warn, record.target,
                             platform::fresh_log_file_note(folder_ / name, *opened->replaced), {}, record.wall_unix_ms,
                             record.thread};
            (void)file_->write(log::format_line(note) + "\n");
        }
    }
    // Today's file and the six newest before it stay; the names sort by date.
    auto listed = files_.list(folder_);
    if (!listed) return;
    std::vector<std::string> logs;
    for (const auto& entry : *listed) {
        if (is_watchdog_log(entry.name)) logs.push_back(entry.name);
    }
    std::sort(logs.begin(), logs.end(), std::greater<>());
    for (std::size_t i = kWatchdogLogsKept; i < logs.size(); ++i) (void)files_.remove(folder_ / logs[i]);
}

void WatchdogDailyLog::write(const log::Record& record) {
    std::string line = log::format_line(record) + "\n";
    std::lock_guard lock(mutex_);
    std::string name = watchdog_log_name(record.wall_unix_ms);
    if (name != name_) open_for(name, record);
    if (!file_) return;
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    (void)file_->write(bytes);
}

void WatchdogDailyLog::flush() {
    std::lock_guard lock(mutex_);
    if (file_) (void)file_->flush();
}

}  // namespace halvern::app::updater
