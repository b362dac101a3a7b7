#include "app/src/diagnostics/gather.hpp"

#include <algorithm>
#include <chrono>

#include "app/src/diagnostics/json_values.hpp"
#include "app/src/logs/log_route/flush.hpp"
#include "base/log/log.hpp"

namespace halvern::app::diagnostics {

namespace {
constexpr std::string_view kTarget = "halvern_app_lib::diagnostics";
constexpr std::string_view kAutoTarget = "halvern_app_lib::diagnostics::auto";

bool flush(const std::shared_ptr<log_route::RouterShared>& router) {
    return router && log_route::flush_log_files(*router);
}

}  // namespace

GatheredTexts gather_report_texts(ReportTextsJob job) {
    const auto start = std::chrono::steady_clock::now();
    const bool flushed = flush(job.router);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::uint64_t elapsed_ms = base::whole_ms(elapsed);
    HLOG_DEBUG(kTarget,
               "diagnostics: log files flushed before they are read (false: none is open, or the writer took longer "
               "than the wait and the newest lines may be missing)",
               {"flushed", flushed}, {"elapsed_ms", elapsed_ms}, {"wait_ms", std::uint64_t{2'000}});
    auto record = system::collect_system_json(std::move(job.system), job.sources);
    GatheredTexts out;
    out.entries.emplace_back("build.json", system::pretty_json_text(system::build_json_value(job.build, job.endpoint)));
    out.entries.emplace_back("system.json", system::pretty_json_text(record.json));
    out.os = std::move(record.os);
    return out;
}

std::expected<AutoReportPacked, std::string> gather_auto_report(AutoReportJob job) {
    const bool flushed = flush(job.router);
    auto os = system::report_os_label();
    LoggingView view;
    if (job.logging) view = logging_snapshot(*job.logging);
    base::json::Object log{{"choice", text_or_null(view.choice)},
                           {"default_level", view.default_level},
                           {"env_override", text_or_null(view.env_override)},
                           {"flushed", flushed},
                           {"level", view.level}};
    auto& fields = job.report_fields;
    auto it = std::find_if(fields.begin(), fields.end(), [](const auto& m) { return m.first == "log"; });
    if (it != fields.end()) {
        it->second = std::move(log);
    } else {
        fields.emplace_back("log", std::move(log));
        std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    auto dir = job.router ? log_route::logs_dir_of(*job.router) : log_route::logs_dir();
    if (!dir) HLOG_WARN(kAutoTarget, "diagnostics: auto: no logs folder: " + dir.error().display());

    AutoPackageRequest request = std::move(job.request);
    request.entries = {{"build.json", system::pretty_json_text(system::build_json_value(job.build, job.endpoint))}};
    request.logs_dir = dir ? std::optional<std::filesystem::path>(*dir) : std::nullopt;
    request.report_fields = std::move(job.report_fields);
    request.cap = 200'000;
    request.system_log_limit = 3'145'728;
    request.session_log_limit = 2'097'152;
    request.this_run_start_limit = 262'144;
    if (!job.pack) return std::unexpected(std::string("no automatic report packer"));
    auto packed = job.pack(std::move(request));
    if (!packed) return std::unexpected(packed.error());
    return AutoReportPacked{std::move(*packed), std::move(os)};
}

}  // namespace halvern::app::diagnostics
