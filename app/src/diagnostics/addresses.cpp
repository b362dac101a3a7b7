#include "app/src/diagnostics/addresses.hpp"

#include <fmt/format.h>

#include "app/src/diagnostics/owner_request.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "protocol/report_upload.hpp"

namespace halvern::app::diagnostics {

std::expected<base::url::Url, std::string> report_upload_url(std::string_view address) {
    auto url = base::url::Url::parse(base::trim_unicode(address));
    if (!url) return std::unexpected(fmt::format("{}: {}", address, url.error()));
    using base::url::HostKind;
    if (url->host_kind() == HostKind::None || url->host_kind() == HostKind::Empty) {
        return std::unexpected(fmt::format("{} has no host", address));
    }
    std::string scheme;
    if (url->scheme() == "wss" || url->scheme() == "https") {
        scheme = "https";
    } else if (url->scheme() == "ws" || url->scheme() == "http") {
        scheme = "http";
    } else {
        return std::unexpected(fmt::format("{}: scheme {} is not a server's", address, url->scheme()));
    }
    if (!url->set_scheme(scheme)) return std::unexpected(fmt::format("{}: scheme not changed to {}", address, scheme));
    // The client's own rule, asked before anything is gathered, in the
    // owner's words.
    if (https::address_rule(*url, upload::kPlainHttp)) {
        return std::unexpected(
            fmt::format("{} is not encrypted and not on this machine; logs are sent over https only", address));
    }
    (void)url->set_path(protocol::kReportPath);
    url->set_query(std::nullopt);
    url->set_fragment(std::nullopt);
    if (!url->clear_credentials()) {
        return std::unexpected(fmt::format("{}: its credentials could not be removed", address));
    }
    return std::move(*url);
}

base::json::Value entry_for_report(const core::entry::ServerEntry& entry) {
    const core::entry::EntryReport report = entry.report();
    const bool ru = report.ru && report.in_use == core::entry::Way::Ru;
    return base::json::Object{
        {"preferred", ru ? "ru" : "primary"},
        {"primary", report.primary},
        {"ru", report.ru ? base::json::Value(*report.ru) : base::json::Value(nullptr)},
    };
}

std::vector<base::url::Url> report_endpoints(const core::entry::ServerEntry& entry, std::string_view upload_address) {
    std::vector<base::url::Url> kept;
    std::string shown;
    for (const auto& [way, address] : core::entry::ordered_server_ways(entry, upload_address)) {
        auto url = base::url::Url::parse(address);
        if (!url) {
            HLOG_WARN(kReportTarget, fmt::format("diagnostics: an address that is not a URL ({}); skipped", url.error()),
                      {"way", core::entry::way_text(way)}, {"url", address});
            continue;
        }
        if (!shown.empty()) shown += ' ';
        shown += url->href();
        kept.push_back(std::move(*url));
    }
    const core::entry::EntryReport report = entry.report();
    HLOG_DEBUG(kReportTarget, "diagnostics: where the report goes, in order",
               {"preferred", report.ru && report.in_use == core::entry::Way::Ru ? "ru" : "primary"},
               {"endpoints", shown});
    return kept;
}

std::expected<upload::ReportHttpClient, std::string> report_http_client(std::string user_agent,
                                                                         base::rt::BlockingPool& pool,
                                                                         base::rt::Timers& timers,
                                                                         std::optional<std::string> extra_ca_file) {
    upload::ClientSettings settings;
    settings.user_agent = std::move(user_agent);
    settings.extra_ca_file = std::move(extra_ca_file);
    return upload::build_report_client(std::move(settings), pool, timers);
}

}  // namespace halvern::app::diagnostics
