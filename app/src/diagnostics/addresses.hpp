#pragma once
// Where a report goes: the upload address made from the signalling address
// (same host and port, https, or http towards this machine only, the
// endpoint's path and nothing else), the server entry's summary for
// report.json, the ways in the order tried, and the reports' HTTP client.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/diagnostics/upload/http_client.hpp"
#include "base/json/value.hpp"
#include "base/url/url.hpp"
#include "core/state/config/server_entry.hpp"

namespace halvern::app::diagnostics {

inline constexpr std::string_view kReportTarget = "halvern_app_lib::diagnostics";

[[nodiscard]] std::expected<base::url::Url, std::string> report_upload_url(std::string_view address);
// {"preferred", "primary", "ru"}.
[[nodiscard]] base::json::Value entry_for_report(const core::entry::ServerEntry& entry);
[[nodiscard]] std::vector<base::url::Url> report_endpoints(const core::entry::ServerEntry& entry,
                                                           std::string_view upload_address);
// The client with the User-Agent; development builds also trust the test CA.
[[nodiscard]] std::expected<upload::ReportHttpClient, std::string> report_http_client(
    std::string user_agent, base::rt::BlockingPool& pool, base::rt::Timers& timers,
    std::optional<std::string> extra_ca_file = std::nullopt);

}  // namespace halvern::app::diagnostics
