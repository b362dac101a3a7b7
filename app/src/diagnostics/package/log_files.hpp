#pragma once
// What the report packages know of log files: the regular files of one
// folder with their sizes and times (links and folders skipped), the
// session a per-session file belongs to (its first line), the report's list
// of files made from its entries, and the UTC time text of report.json.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/diagnostics/zip/zip.hpp"
#include "platform/untrusted_file.hpp"

namespace halvern::app::diagnostics::package {

inline constexpr std::string_view kPackageTarget = "halvern_app_lib::diagnostics::package";
inline constexpr std::size_t kHeaderReadLimit = 4'096;

struct LogFile {
    std::string name;  // within its folder
    std::uint64_t size = 0;
    std::optional<std::uint64_t> modified_s;  // none when it lies before 1970
};

struct PackedFile {
    std::string name;
    std::uint64_t bytes = 0;
    std::optional<bool> truncated;  // true when the entry holds the source's end only

    friend bool operator==(const PackedFile&, const PackedFile&) = default;
};

// The folder's regular files in listing order; never fails (a folder that
// cannot be listed gives none, with a debug line). `label` names the
// folder in the lines: "the logs folder" or "the sessions folder".
[[nodiscard]] std::vector<LogFile> list_log_files(const std::filesystem::path& dir, std::string_view label);

// The session id of a per-session file's header line, or none.
[[nodiscard]] std::optional<std::string> read_session_log_header(const std::filesystem::path& path);

[[nodiscard]] std::vector<PackedFile> report_file_list(const std::vector<zip::ZipEntry>& entries);

// YYYY-MM-DDTHH:MM:SSZ.
[[nodiscard]] std::string format_utc_seconds(std::uint64_t unix_s);

// Opens a file of the logs folder for reading, never through a link, and
// only when it is a regular file; the file, or the error's text.
[[nodiscard]] std::expected<platform::UntrustedFile, std::string> open_log_file(const std::filesystem::path& path);

}  // namespace halvern::app::diagnostics::package
