#pragma once
// The log-file code's own lines (rotation, session files, the retention
// sweep, lost lines): written straight into the files, past the filter,
// the router, the console and the flight recorder.
//
//   2026-03-01T09:15:02.123456Z  WARN halvern_app_lib::log_file: <message>

#include <optional>
#include <string>
#include <string_view>

#include "app/src/logs/log_file/work.hpp"
#include "base/log/level.hpp"
#include "base/time.hpp"

namespace halvern::app::log_file {

inline constexpr std::string_view kLogFileTarget = "halvern_app_lib::log_file";

// One own line at `level` (WARN for warn, INFO otherwise), stamped now.
[[nodiscard]] std::string format_log_file_line(log::Level level, std::string_view message,
                                               const base::Clock& clock = base::system_clock());

// The lost-lines notice of one file: the WARN line when lines were lost
// since the last notice (queue full, or a failed write), else none; none
// also while another thread builds a notice for the same file.
[[nodiscard]] std::optional<std::string> check_lost_lines(FileCounters& counters, std::string_view file_name,
                                                          const base::Clock& clock = base::system_clock());

}  // namespace halvern::app::log_file
