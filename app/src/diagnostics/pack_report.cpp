#include "app/src/diagnostics/pack_report.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/src/diagnostics/addresses.hpp"
#include "app/src/diagnostics/package/report_package.hpp"
#include "app/src/diagnostics/upload/meta.hpp"
#include "app/src/diagnostics/upload/signed_text.hpp"
#include "app/src/logs/log_route/router.hpp"
#include "base/log/log.hpp"
#include "base/runtime/async.hpp"

namespace halvern::app::diagnostics {

SendLogsResult failed_with(std::string_view failure) {
    return SendLogsResult{"failed", std::nullopt, std::nullopt, std::string(failure)};
}

base::rt::Awaitable<PackResult> pack_report(const ReportInputs& inputs, const upload::ReportHttpClient& client,
                                            const std::vector<base::url::Url>& ways,
                                            const core::identity::DeviceIdentity& identity, std::string_view cap_why,
                                            std::uint64_t cap, const PackContext& context) {
    // 1. "cap" set in a copy: the second packing starts from the same fields.
    base::json::Object fields = inputs.report_fields;
    base::json::Value cap_value = base::json::Object{{"bytes", cap}, {"why", std::string(cap_why)}};
    bool replaced = false;
    for (auto& [key, value] : fields) {
        if (key == "cap") {
            value = cap_value;
            replaced = true;
        }
    }
    if (!replaced) {
        auto at = std::find_if(fields.begin(), fields.end(), [](const auto& m) { return m.first > "cap"; });
        fields.insert(at, base::json::Member("cap", std::move(cap_value)));
    }
    // 2., 3. the package, on the blocking pool
    package::PackageRequest request;
    request.entries = inputs.entries;
    request.recorder_text = inputs.recorder_text;
    request.config_path = inputs.config_path;
    request.config = inputs.config;
    request.session_id = inputs.session;
    request.now_ms = inputs.now_ms;
    request.cap = cap;
    request.report_fields = std::move(fields);
    auto job = [request = std::move(request), logs = context.logs_dir]() mutable {
        auto dir = logs ? logs() : log_route::logs_dir();
        if (!dir) {
            HLOG_WARN(kReportTarget, fmt::format("diagnostics: no logs folder: {}", dir.error().display()));
        } else {
            request.logs_dir = *dir;
        }
        return package::build_report_package(std::move(request));
    };
    auto packed = co_await base::rt::spawn_blocking(*context.pool, "pack the report", std::move(job));
    if (!packed) {
        HLOG_WARN(kReportTarget, fmt::format("diagnostics: the packing task failed: {}", packed.error().display()));
        co_return failed_with("packing");
    }
    if (!*packed) {
        HLOG_WARN(kReportTarget, fmt::format("diagnostics: the report could not be packed: {}", packed->error()));
        co_return failed_with("packing");
    }
    package::ReportPackage package = std::move(**packed);
    // 5. the metadata
    upload::ReportMeta meta;
    meta.build = upload::report_build(inputs.build);
    meta.files = package.files;
    meta.comment = inputs.comment;
    if (!inputs.session_ids.empty()) meta.session_ids = inputs.session_ids;
    meta.os = inputs.os;
    meta.client_time = inputs.now_ms;
    auto meta_text = upload::report_meta(meta);
    if (!meta_text) {
        HLOG_WARN(kReportTarget, fmt::format("diagnostics: {}; not sent", meta_text.error()));
        co_return failed_with("packing");
    }
    // 6., 7. the digest, and the zip moved into the shared body
    upload::PreparedUpload prepared;
    prepared.address = inputs.address;
    prepared.device_id = inputs.device_id;
    prepared.content_sha256 = upload::sha256_hex(package.zip);
    prepared.meta = std::move(*meta_text);
    prepared.body = std::make_shared<const std::string>(std::move(package.zip));
    // The package is ready.
    HLOG_DEBUG(kReportTarget, "diagnostics: report ready to send", {"zip_bytes", prepared.body->size()},
               {"raw_bytes", package.raw_bytes}, {"cap", cap}, {"cap_why", cap_why}, {"files", package.files.size()},
               {"left_out", package.left_out.size()}, {"unreadable", package.unreadable.size()},
               {"meta_chars", prepared.meta.size()}, {"has_comment", meta.comment.has_value()});
    // Sent way after way.
    upload::UploadOutcome outcome = co_await upload::upload_report(ways, client, prepared, identity,
                                                                   context.stall_body, context.stall_answer, false);
    co_return outcome;
}

}  // namespace halvern::app::diagnostics
