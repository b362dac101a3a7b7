#pragma once
// The blocking part of gathering a report, run on the blocking pool: the
// log files flushed first (at most 2 s), then the generated entries. For a
// report on request: build.json and system.json with the OS description;
// for an automatic report: the logging state into report.json's "log",
// build.json alone, and the automatic package packed at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/src/diagnostics/logging_snapshot.hpp"
#include "app/src/diagnostics/package/report_package.hpp"
#include "app/src/diagnostics/system/system_record.hpp"
#include "app/src/logs/log_route/router.hpp"
#include "base/json/value.hpp"
#include "core/state/config/build_info.hpp"

namespace halvern::app::diagnostics {

struct GatheredTexts {
    std::vector<std::pair<std::string, std::string>> entries;  // build.json, system.json
    std::optional<std::string> os;
};

struct ReportTextsJob {
    system::SystemInputs system;
    core::build_info::BuildInfo build;
    std::string endpoint;  // the upload address as text
    std::shared_ptr<log_route::RouterShared> router;
    system::SystemSources sources;  // the machine's by default
};

[[nodiscard]] GatheredTexts gather_report_texts(ReportTextsJob job);

// Where system.log stood when this run started: its length then and the
// last bytes before it (at most 64, the end of its last line).
struct StartMark {
    std::string last_line;
    std::uint64_t len = 0;
};

// What the automatic report's package is packed from.
struct AutoPackageRequest {
    std::vector<std::pair<std::string, std::string>> entries;  // build.json
    std::optional<std::filesystem::path> logs_dir;
    base::json::Object report_fields;
    std::uint64_t cap = 200'000;
    std::uint64_t system_log_limit = 3'145'728;
    std::uint64_t session_log_limit = 2'097'152;
    std::uint64_t this_run_start_limit = 262'144;
    // The automatic diagnostics' own inputs, passed on as they come.
    std::optional<std::filesystem::path> config_path;
    base::json::Value config;
    std::optional<std::string> failed_session;
    std::optional<StartMark> start_mark;  // for a report that holds a crash
    std::uint64_t now_ms = 0;
    std::uint64_t event_ms = 0;  // the newest of its triggers' times
};

// The automatic reports' packer (their own package, not built here).
using PackAutoReport = std::function<std::expected<package::ReportPackage, std::string>(AutoPackageRequest)>;

struct AutoReportJob {
    logging::Logging* logging = nullptr;  // the managed state
    core::build_info::BuildInfo build;
    std::string endpoint;
    std::shared_ptr<log_route::RouterShared> router;
    base::json::Object report_fields;
    AutoPackageRequest request;  // its automatic-diagnostics members set by the caller
    PackAutoReport pack;
};

struct AutoReportPacked {
    package::ReportPackage package;
    std::optional<std::string> os;
};

[[nodiscard]] std::expected<AutoReportPacked, std::string> gather_auto_report(AutoReportJob job);

}  // namespace halvern::app::diagnostics
