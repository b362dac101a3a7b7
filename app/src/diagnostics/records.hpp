#pragma once
// The report on request's records: the managed state `Diagnostics`, the
// command's answer `SendLogsResult`, the two size caps with the reasons a
// cap is chosen, and `ReportInputs`, what the gathering lends to every
// packing of one report.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/time.hpp"
#include "base/url/url.hpp"
#include "core/state/config/build_info.hpp"

namespace halvern::core::identity {
class DeviceIdentity;
}
namespace halvern::core::entry {
class ServerEntry;
}

namespace halvern::app::diagnostics {

inline constexpr std::uint64_t FULL_CAP = 25'165'824;
inline constexpr std::uint64_t SMALL_CAP = 1'966'080;

// Why a cap was chosen.
inline constexpr std::string_view kCapBound = "bound";
inline constexpr std::string_view kCapBoundToNobody = "bound_to_nobody";
inline constexpr std::string_view kCapBoundLastRun = "bound_last_run";
inline constexpr std::string_view kCapBoundToNobodyLastRun = "bound_to_nobody_last_run";
inline constexpr std::string_view kCapBindingsUnknown = "bindings_unknown";
inline constexpr std::string_view kCapTooLargeAtFullCap = "too_large_at_full_cap";

// The sessions the tracker has seen, behind their own lock.
struct SessionList {
    std::mutex mutex;
    std::vector<std::string> ids;
};

// Managed state, built once at start-up before the shell.
struct Diagnostics {
    base::Instant started{};
    std::shared_ptr<const core::identity::DeviceIdentity> identity;
    std::shared_ptr<core::entry::ServerEntry> entry;
    std::shared_ptr<SessionList> sessions = std::make_shared<SessionList>();
    std::atomic<bool> sending{false};
};

// The command's answer; all four members always written.
struct SendLogsResult {
    std::string outcome;  // "sent", "too_often", "failed"
    std::optional<std::string> report_id;
    std::optional<std::uint64_t> retry_after_s;
    std::optional<std::string> failure;

    friend bool operator==(const SendLogsResult&, const SendLogsResult&) = default;
};
// {"outcome", "report_id", "retry_after_s", "failure"} in that order.
[[nodiscard]] std::string send_logs_result_json(const SendLogsResult& result);

inline constexpr std::string_view kNotMainWindow = "reports are sent from the main window only";
inline constexpr std::string_view kAlreadySending = "a report is already being sent";

struct ReportInputs {
    std::string device_id;
    base::url::Url address;
    std::vector<std::pair<std::string, std::string>> entries;  // build.json, system.json
    std::string recorder_text;
    std::vector<std::string> session_ids;
    core::build_info::BuildInfo build;
    std::optional<std::filesystem::path> config_path;
    base::json::Value config;
    std::optional<std::string> session;
    std::optional<std::string> comment;
    std::optional<std::string> os;
    std::uint64_t now_ms = 0;
    base::json::Object report_fields;
};

// A deep copy of the build record.
[[nodiscard]] core::build_info::BuildInfo copy_report_inputs(const core::build_info::BuildInfo& build);
// The texts as a JSON array, in order.
[[nodiscard]] base::json::Value copy_report_list(const std::vector<std::string>& texts);

}  // namespace halvern::app::diagnostics
