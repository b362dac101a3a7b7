#pragma once
// The writer thread `halvern-log-writer`: the one thread that opens,
// writes, renames and closes the log files. It takes all that waits on its
// queue at once, lines and `LogWork` items in order, until `Stop` or until
// every sending end is gone; a batch's lines go to each file in one write
// when the batch is done, or before an item that works on the files
// (pending_lines.hpp). Nothing it meets stops it or reaches the producers:
// each failure is written into the files as one of its own lines, or
// counted.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/src/logs/log_file/pending_lines.hpp"
#include "app/src/logs/log_file/retention.hpp"
#include "app/src/logs/log_file/system_log.hpp"
#include "app/src/logs/log_file/work.hpp"
#include "app/src/logs/log_file/work_queue.hpp"
#include "base/log/line_format.hpp"

namespace halvern::app::log_file {

// One session's file in the writer's table.
struct SessionFile {
    std::unique_ptr<platform::WritableFile> file;  // none: the open failed, its lines go to system.log
    std::string name;
    SharedCounters counters;
    std::uint64_t lines = 0;  // written to its file, or to system.log when it has none
    PendingLines held;        // for its file, not yet written or counted
};

struct LogWriter {
    SystemLog system;
    std::unordered_map<std::uint64_t, SessionFile> sessions;
    std::shared_ptr<QueueGauge> gauge = std::make_shared<QueueGauge>();
    RetentionLimits limits;
    // The file layer's lines are finished here: their time stamp, level
    // and target go in front of the body the logging thread formatted.
    log::UtcMsStamp stamp;
    std::string line;
    // Taken and not yet off the gauge: the gauge, which every line a sender
    // queues counts up, is counted down a few hundred lines at a time, so
    // that the two threads do not pass its cache line back and forth at
    // every line.
    std::uint64_t taken_lines = 0;
    std::uint64_t taken_bytes = 0;
    // A sweep asked while this launch may still be handed to a running
    // instance, whose files they are: it runs once this launch is the
    // instance.
    bool sweep_waits = false;
};

// Holds one line for each of its files, and counts it taken.
void take_line(LogWriter& writer, const QueuedLine& line);

// Takes what was taken off the gauge.
void settle_gauge(LogWriter& writer);

// Writes every file's held lines (and settles the gauge).
void write_held(LogWriter& writer);

// Handles one item (what is held is written first, and a `Line` is written
// before it returns); false once it was `Stop` (its acknowledgement is
// kept in `stop_ack` for the shutdown).
bool handle_log_work(LogWriter& writer, LogWork item, std::optional<base::rt::OneshotSender<bool>>& stop_ack);

// The thread's body: every item in order, then the shutdown (every file
// closed as it is, the `Stop` acknowledged, the queue's receiving end
// dropped).
void log_files_step(LogWriter writer, WorkReceiver rx);

// The retention sweep over the writer's folder with the names of its open
// session files exempt; its lines go into system.log.
void sweep_log_retention(LogWriter& writer, std::string_view trigger);

}  // namespace halvern::app::log_file
