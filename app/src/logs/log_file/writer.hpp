#pragma once
// The writer thread `halvern-log-writer`: the one thread that opens,
// writes, renames and closes the log files. It takes `LogWork` items one at
// a time until `Stop` or until every sending end is gone; nothing it meets
// stops it or reaches the producers: each failure is written into the
// files as one of its own lines, or counted.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/src/logs/log_file/retention.hpp"
#include "app/src/logs/log_file/system_log.hpp"
#include "app/src/logs/log_file/work.hpp"

namespace halvern::app::log_file {

// One session's file in the writer's table.
struct SessionFile {
    std::unique_ptr<platform::WritableFile> file;  // none: the open failed, its lines go to system.log
    std::string name;
    SharedCounters counters;
    std::uint64_t lines = 0;  // written to its file, or to system.log when it has none
};

struct LogWriter {
    SystemLog system;
    std::unordered_map<std::uint64_t, SessionFile> sessions;
    std::shared_ptr<QueueGauge> gauge = std::make_shared<QueueGauge>();
    RetentionLimits limits;
};

// Handles one item; false once it was `Stop` (its acknowledgement is kept
// in `stop_ack` for the shutdown).
bool handle_log_work(LogWriter& writer, LogWork item, std::optional<base::rt::OneshotSender<bool>>& stop_ack);

// The thread's body: every item in order, then the shutdown (every file
// closed as it is, the `Stop` acknowledged, the queue's receiving end
// dropped).
void log_files_step(LogWriter writer, WorkReceiver rx);

// The retention sweep over the writer's folder with the names of its open
// session files exempt; its lines go into system.log.
void sweep_log_retention(LogWriter& writer, std::string_view trigger);

}  // namespace halvern::app::log_file
