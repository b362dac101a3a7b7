/*
 * Builds finished text lines for the log files and turns failure counters into a notice.
 * note_write_failure records failures in a cell that check_lost_lines later reads as
 * counters.writer. The marks in counters.notice hold the totals of the last notice, so a new one
 * covers only the growth since.
 */
#include "app/src/logs/log_file/own_lines.hpp"

#include <fmt/format.h>

#include "app/src/logs/log_file/log_time.hpp"
#include "base/saturating.hpp"

namespace halvern::app::log_file {

void note_write_failure(WriteFailures& cell, std::string error) {
    {
        // Only the newest error's text is kept, while the count below adds up each call.
        std::lock_guard lock(cell.mutex);
        cell.last_error = std::move(error);
    }
    cell.failed.fetch_add(1, std::memory_order_relaxed);
}

std::string format_log_file_line(log::Level level, std::string_view message, const base::Clock& clock) {
    auto stamp = rfc3339_utc_us(wall_unix_us(clock));
    return fmt::format("{} {:>5} {}: {}\n", stamp ? *stamp : std::string("<unknown time>"),
                       level == log::Level::Warn ? "WARN" : "INFO", kLogFileTarget, message);
}

std::optional<std::string> check_lost_lines(FileCounters& counters, std::string_view file_name,
                                            const base::Clock& clock) {
    std::unique_lock notice(counters.notice.mutex, std::try_to_lock);
    // A thread that finds the lock taken leaves at once and moves no mark, so a loss not yet
    // reported stays for a later call.
    if (!notice.owns_lock()) return std::nullopt;
    const std::uint64_t lost = counters.lost.load(std::memory_order_relaxed);
    const std::uint64_t failed = counters.writer.failed.load(std::memory_order_relaxed);
    // With 12 lost in all and 10 at the last notice, this one reports 2.
    const std::uint64_t new_lost = lost > counters.notice.lost ? lost - counters.notice.lost : 0;
    const std::uint64_t new_failed = failed > counters.notice.failed ? failed - counters.notice.failed : 0;
    if (new_lost == 0 && new_failed == 0) return std::nullopt;
    counters.notice.lost = lost;
    counters.notice.failed = failed;
    // The stored text is not cleared here, so a notice about a full queue alone can still show an
    // earlier write error.
    std::string last_error = "-";
    {
        std::lock_guard cell(counters.writer.mutex);
        if (counters.writer.last_error) last_error = *counters.writer.last_error;
    }
    return format_log_file_line(
        log::Level::Warn,
        fmt::format("log file: lines are missing from the file in the second or so before this one: the queue to the "
                    "writer thread was full (the disk fell behind) or a write to the file failed lost={} "
                    "queue_full={} write_failed={} lost_total={} last_write_error={} file={}",
                    base::saturating_add(new_lost, new_failed), new_lost, new_failed,
                    base::saturating_add(lost, failed), last_error, file_name),
        clock);
}

}  // namespace halvern::app::log_file
