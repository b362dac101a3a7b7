#pragma once
// The helper's two log files (the set-up's `setup.log`, the helper's own
// `helper.log`): one line appended at a time, the file moved to its ".1"
// name first when the line would take it past its limit, so at most two
// files of about a MiB each exist.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace halvern::game_helper {

inline constexpr std::uint64_t kLogSizeLimit = 1'048'576;

struct LogFile {
    std::filesystem::path path;
    std::filesystem::path rotated_path;
    std::string name;
    std::uint64_t size_limit = kLogSizeLimit;
    // The wall clock of the lines' stamps; none is the system's.
    const base::Clock* clock = nullptr;
};

// The helper's own log is the same writer with the helper's names.
using HelperLog = LogFile;

enum class LogLevel : std::uint8_t { Error, Warn, Info, Debug };

// "ERROR", "WARN", "INFO", "DEBUG".
[[nodiscard]] std::string_view log_level_word(LogLevel level);

// `setup.log`, `setup.1.log`, "setup" in `folder`.
[[nodiscard]] LogFile setup_log_file(const std::filesystem::path& folder);
// `helper.log`, `helper.1.log`, "helper" in `folder`.
[[nodiscard]] LogFile helper_log_file(const std::filesystem::path& folder);

// "{time} {LEVEL} {name}: {message}\n", every CR and LF of the message
// written as " | " so one call is one line.
[[nodiscard]] std::string log_line_text(std::uint64_t filetime, std::string_view level_word, std::string_view name,
                                        std::string_view message);

// Rotates when the file is not empty and the line would take it past the
// limit, then appends the line (the file made 0600 when missing). False when
// a step failed: the line is then dropped.
bool append_log_line(const LogFile& log, std::string_view line);

// One line stamped with the log's wall clock; a line that cannot be written
// is lost and the caller goes on.
void helper_log(const HelperLog& log, LogLevel level, std::string_view message);

}  // namespace halvern::game_helper
