#pragma once
// The manual report's package: one zip within `cap` made of the generated
// entries, the masked config.json, the flight recorder's recent lines (cut
// to a quarter of the cap at a line start), the chosen log files (whole,
// cut to their end, or left out with the reason) and report.json, which
// describes the package and goes first.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/src/diagnostics/package/log_files.hpp"
#include "base/json/value.hpp"

namespace halvern::app::diagnostics::package {

inline constexpr std::uint64_t kReportJsonReserve = 65'558;  // report.json's 65,536 and the end record
inline constexpr std::size_t kMostEntries = 32;
inline constexpr int kCutAttempts = 4;
inline constexpr double kCutSafety = 0.9;
inline constexpr std::uint64_t kSmallestCutLimit = 65'536;
inline constexpr std::uint64_t kTailReadLimit = 134'217'728;

struct PackageRequest {
    std::vector<std::pair<std::string, std::string>> entries;  // generated, packed first in order
    std::optional<std::filesystem::path> logs_dir;
    std::optional<std::filesystem::path> config_path;
    base::json::Value config;
    std::optional<std::string> recorder_text;
    std::optional<std::string> session_id;
    std::uint64_t now_ms = 0;
    std::uint64_t cap = 0;
    base::json::Object report_fields;
};

struct LeftOutFile {
    std::string name;
    std::uint64_t bytes = 0;
    std::string why;  // too_many_files, older_than_a_file_that_did_not_fit, no_room
};
struct UnreadableFile {
    std::string name;
    std::string error;
};

struct ReportPackage {
    std::string zip;
    std::vector<PackedFile> files;  // report.json first, then the archive's order
    std::vector<LeftOutFile> left_out;
    std::vector<UnreadableFile> unreadable;
    std::uint64_t raw_bytes = 0;
};

// The archive writer's refusal is the only error.
[[nodiscard]] std::expected<ReportPackage, std::string> build_report_package(PackageRequest request);

// The cut estimate: limit / max(cost, 1) × size × 0.9 in double, saturated
// to the unsigned range.
[[nodiscard]] std::uint64_t kept_estimate(std::uint64_t limit, std::uint64_t cost, std::uint64_t size);

// The recorder's text as its entry: whole when it fits `limit`, else its
// newest lines from a line start (up to 4 tries), else empty.
[[nodiscard]] zip::ZipEntry fit_text_to_limit(std::string_view name, std::string_view text, std::uint64_t limit,
                                              std::uint64_t modified);

}  // namespace halvern::app::diagnostics::package
