#pragma once
// Which log files a report on request tries to pack, in which order, and
// how each may be treated when room runs short: the system log and its
// rotations, the update watchdog's dailies, the newest driver installer
// logs, the session asked for (else the newest), the recent daily
// application logs, then the other recent sessions. Names and times only:
// no file is opened.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::app::diagnostics::package {

enum class LogKind { System = 0, Watchdog = 1, Installer = 2, Session = 3, LegacyApp = 4 };
[[nodiscard]] std::string_view kind_name(LogKind kind);

enum class LogCut { Never, WithinHalfRoom, WithinRoom };

struct LogCandidate {
    std::string name;  // under the logs folder; "sessions/…" for a session log
    LogKind kind = LogKind::System;
    bool older_follow = false;
    LogCut cut = LogCut::Never;

    friend bool operator==(const LogCandidate&, const LogCandidate&) = default;
};

inline constexpr std::size_t kInstallerLogsKept = 3;
inline constexpr std::size_t kSessionLogsKept = 5;
inline constexpr std::uint64_t kRecentDailySeconds = 86'401;

// The system log's number: 0 for system.log, 1 to 3 for its rotations.
[[nodiscard]] std::optional<unsigned> match_system_log(std::string_view name);
// The watchdog daily's date text.
[[nodiscard]] std::optional<std::string_view> match_watchdog_log(std::string_view name);

[[nodiscard]] std::vector<LogCandidate> choose_log_files(const std::filesystem::path& logs_dir,
                                                         const std::optional<std::string>& session_id,
                                                         std::uint64_t now_ms);

// Moves the first name ending in "_" + the id's safe form + ".log" to the
// front of the newest-first list.
void put_session_first(std::vector<std::string>& sessions, const std::string& session_id);

}  // namespace halvern::app::diagnostics::package
