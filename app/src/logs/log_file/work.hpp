#pragma once
// What the log router hands the writer thread `halvern-log-writer` (lines,
// and the `LogWork` items, in one queue: work_queue.hpp), and the counters
// the two share for each file (lines the router could not queue, writes the
// writer could not make, and what the last lost-lines notice already told).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/runtime/oneshot.hpp"

namespace halvern::app::log_file {

// The writer's failure tally of one file: the last failed write's error
// text behind a short lock, and the count of failed writes.
struct WriteFailures {
    std::mutex mutex;
    std::optional<std::string> last_error;
    std::atomic<std::uint64_t> failed{0};
};

// The counts the last lost-lines notice of a file reported.
struct NoticeCell {
    std::mutex mutex;
    std::uint64_t lost = 0;
    std::uint64_t failed = 0;
};

// The three cells of one file (`system.log`, or one session's file), made
// fresh for each file and shared by the router, the writer and the
// housekeeping thread.
struct FileCounters {
    // Lines the router dropped for this file (queue full, writer gone).
    std::atomic<std::uint64_t> lost{0};
    WriteFailures writer;
    NoticeCell notice;
};
using SharedCounters = std::shared_ptr<FileCounters>;
[[nodiscard]] inline SharedCounters fresh_counters() { return std::make_shared<FileCounters>(); }

// Keeps one failed write: its error's text replaces the one before, and the
// count grows by one.
void note_write_failure(WriteFailures& cell, std::string error);

// The lines and bytes queued for the writer and not yet taken: the router
// adds a line's count before it queues it, the writer takes it off when it
// takes the line.
struct QueueGauge {
    std::atomic<std::uint64_t> lines{0};
    std::atomic<std::uint64_t> bytes{0};
};

// How long a session's file was open, with its session's id and end reason.
struct SessionSummary {
    std::string session_id;
    std::optional<std::string> end_reason;
    std::chrono::nanoseconds open_for{0};
};

// One line for the writer, as a single piece of work (the queue carries its
// lines in its own form, one copy of the bytes for all the files a line
// goes to).
struct Line {
    std::string bytes;                   // the whole line, ending in a line feed
    std::uint64_t number = 0;            // the session file's number; 0: system.log
    std::vector<std::uint64_t> more;     // further files it goes to, in order
    // The files it goes to, `number` first; each counts as one line queued.
    [[nodiscard]] std::uint64_t copies() const { return 1 + more.size(); }
};
struct OpenSession {
    std::string file_name;       // in the `sessions` folder
    std::string first_line;      // written first into the new file
    std::string detail;          // what the writer's own lines about the file say of it
    SharedCounters counters;     // the file's cells (held until its close)
    std::uint64_t number = 0;
};
struct CloseSession {
    std::optional<SessionSummary> summary;  // none while the per-session files are off
    std::string why;                        // a reason code ("app_exit", "finished", …)
    std::uint64_t number = 0;
};
struct Sweep {};
// Acknowledged once every earlier item is written.
struct Flush {
    base::rt::OneshotSender<bool> ack;
};
// The writer closes its files, acknowledges and ends.
struct Stop {
    base::rt::OneshotSender<bool> ack;
};
using LogWork = std::variant<Line, OpenSession, CloseSession, Sweep, Flush, Stop>;

}  // namespace halvern::app::log_file
