#pragma once
// The retention sweep of the logs folder, run by the writer thread between
// two of its items: session files go by age (by the local time in their
// names), by count and by total size; the older daily files
// (halvern-app.YYYY-MM-DD.log, also under the former `vantrel-app.`) by
// their UTC date. system.log and its rotated copies match no rule. A
// session file written in the last 300 s is spared: a report may be
// reading it, as long as the recent files keep within the bounds; past
// them a burst's oldest recent files go too.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/logs/log_file/log_time.hpp"
#include "platform/files.hpp"

namespace halvern::app::log_file {

inline constexpr std::string_view kSessionsFolder = "sessions";
inline constexpr std::int64_t kHoldBackSeconds = 300;

struct RetentionLimits {
    std::uint64_t session_keep_days = 7;
    std::uint64_t session_max_files = 100;
    std::uint64_t session_max_bytes = 209'715'200;
    std::uint64_t daily_keep_days = 7;
};

// One regular file of a folder as its listing gives it.
struct ListedFile {
    std::string name;
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified_unix_ms;
};

// One planned removal.
struct RetentionItem {
    std::string display;  // "sessions\NAME" for a session file, the bare name for a daily file
    std::string name;     // the file's own name
    std::string_view rule;
    std::uint64_t bytes = 0;

    friend bool operator==(const RetentionItem&, const RetentionItem&) = default;
};

struct SweepReport {
    std::vector<RetentionItem> kept;
    std::vector<RetentionItem> removed;
    std::vector<std::pair<RetentionItem, std::string>> not_removed;
    std::vector<std::pair<std::string, std::string>> not_listed;  // folder text, error
};

// The day number of a daily file's name; none for any other name.
[[nodiscard]] std::optional<std::int64_t> parse_log_file_date(std::string_view name);

// The date and time of a session file's name (YYYY-MM-DD_HH-MM-SS_ID.log,
// an id of 1 to 8 of "-", ASCII letters and digits); none for any other.
[[nodiscard]] std::optional<CivilTime> parse_session_file_name(std::string_view name);

// The session files to remove: by age first, then over the count and size
// bounds, oldest first; exempt files are never planned yet still count.
[[nodiscard]] std::vector<RetentionItem> plan_session_prunes(const std::vector<ListedFile>& files,
                                                             const CivilTime& local_now,
                                                             const std::set<std::string>& exempt,
                                                             const RetentionLimits& limits);

// The regular files of a folder (no folders, links or other kinds); an entry
// that cannot be read is skipped.
[[nodiscard]] platform::FileResult<std::vector<ListedFile>> list_folder_files(platform::FileSystem& files,
                                                                              const std::filesystem::path& dir);

// The files, not exempt, written within the hold-back before `now_unix_ms`.
[[nodiscard]] std::vector<std::string> recently_written_names(const std::vector<ListedFile>& files,
                                                              const std::set<std::string>& exempt,
                                                              std::int64_t now_unix_ms);

// Of the recent names, those the hold-back spares: the newest by their last
// write, as long as they and the open files keep within the count and size
// bounds. Past the bounds the rest go as any file would.
[[nodiscard]] std::vector<std::string> spared_recent_names(const std::vector<ListedFile>& files,
                                                           const std::set<std::string>& exempt,
                                                           const std::vector<std::string>& recent,
                                                           const RetentionLimits& limits);

// Removes one file and files the outcome (a file already gone is dropped).
void remove_planned_file(platform::FileSystem& files, const std::filesystem::path& path, const RetentionItem& item,
                         SweepReport& report);

// What one sweep of the logs folder removes and keeps.
struct SweepInputs {
    platform::FileSystem* files = &platform::real_files();
    std::filesystem::path logs_dir;
    std::set<std::string> exempt;  // the names of the session files open now
    RetentionLimits limits;
    std::int64_t now_unix_ms = 0;  // the UTC clock
    CivilTime local_now;
};
[[nodiscard]] SweepReport run_retention_sweep(const SweepInputs& in);

// The report's lines, each one own line ending with the trigger text.
[[nodiscard]] std::vector<std::string> sweep_report_lines(const SweepReport& report, std::string_view trigger,
                                                          const base::Clock& clock);

}  // namespace halvern::app::log_file
