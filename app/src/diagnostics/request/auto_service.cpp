#include "app/src/diagnostics/request/auto_service.hpp"

#include <fmt/format.h>

#include "app/src/diagnostics/addresses.hpp"
#include "app/src/diagnostics/auto/limits_record.hpp"
#include "app/src/diagnostics/auto/package.hpp"
#include "app/src/diagnostics/logging_snapshot.hpp"
#include "app/src/diagnostics/package/config_entry.hpp"
#include "app/src/diagnostics/records.hpp"
#include "app/src/diagnostics/session_tracker.hpp"
#include "app/src/diagnostics/upload/signed_text.hpp"
#include "app/src/logs/log_route/log_is_on.hpp"
#include "base/json/value.hpp"
#include "base/log/log.hpp"
#include "base/runtime/stop.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "platform/files.hpp"

namespace halvern::app::diagnostics {
namespace {

namespace ar = auto_reports;

std::optional<ar::LastExit> last_exit_of(const std::optional<core::run_state::PreviousRun>& previous) {
    if (!previous || std::holds_alternative<core::run_state::Missing>(previous->previous)) return std::nullopt;
    return ar::LastExit{previous->last_exit, previous->last_exit_at};
}

base::json::Value trigger_json(const ar::Trigger& t) {
    return base::json::Object{{"trigger", std::string(upload::trigger_name(t.kind))},
                              {"at", t.at},
                              {"detail", t.detail ? base::json::Value(*t.detail) : base::json::Value(nullptr)},
                              {"session_id", t.session ? base::json::Value(*t.session) : base::json::Value(nullptr)}};
}

// The managed states the packing reads, found once at the start.
struct Found {
    std::shared_ptr<logging::Logging> logging;
    std::shared_ptr<core::agent::AgentControl> control;
    std::shared_ptr<core::build_info::BuildInfo> build;
    std::shared_ptr<Diagnostics> diagnostics;
};

std::expected<upload::PreparedUpload, std::string> pack_report(const Found& found, const ar::PackJob& job) {
    package::ConfigForReport config = package::config_for_report(*found.control->settings);
    auto address = report_upload_url(config.server_url);
    if (!address) return std::unexpected(address.error());
    std::vector<std::string> session_ids;
    {
        const std::vector<std::string> live = tracked_session_ids(*found.control->status);
        std::lock_guard lock(found.diagnostics->sessions->mutex);
        session_ids = session_ids_for_report(job.failed_session, live, found.diagnostics->sessions->ids);
    }
    base::json::Array merged;
    for (const ar::Trigger& t : job.report.merged) merged.push_back(trigger_json(t));
    base::json::Object skipped;
    for (const auto& [name, count] : job.skipped) skipped.emplace_back(name, std::uint64_t{count});
    base::json::Object auto_object = trigger_json(job.report.trigger).as_object();
    auto_object.emplace_back("merged", std::move(merged));
    auto_object.emplace_back("merged_dropped", std::uint64_t{job.report.merged_dropped});
    auto_object.emplace_back("skipped", std::move(skipped));
    auto_object.emplace_back("window_s", std::uint64_t{30});
    base::json::Array ids;
    for (const auto& id : session_ids) ids.emplace_back(id);
    const base::Duration up = base::system_clock().now() - found.diagnostics->started;
    const auto up_s = std::chrono::duration_cast<std::chrono::seconds>(up).count();
    base::json::Object fields{{"auto", std::move(auto_object)},
                              {"session_ids", std::move(ids)},
                              {"app_uptime_s", std::uint64_t(up_s < 0 ? 0 : up_s)},
                              {"entry", found.diagnostics->entry ? entry_for_report(*found.diagnostics->entry)
                                                                 : base::json::Value(nullptr)}};

    AutoReportJob gather;
    gather.logging = found.logging.get();
    gather.build = copy_report_inputs(*found.build);
    gather.endpoint = address->href();
    gather.router = found.logging->router;
    gather.report_fields = std::move(fields);
    gather.request.config_path = config.config_path;
    gather.request.config = config.config;
    gather.request.failed_session = job.failed_session;
    gather.request.start_mark = job.start_mark;
    gather.request.now_ms = job.now_ms;
    gather.request.event_ms = job.event_ms;
    gather.pack = ar::pack_auto_report;
    auto packed = gather_auto_report(std::move(gather));
    if (!packed) return std::unexpected(packed.error());

    upload::ReportMeta meta;
    meta.build = upload::report_build(*found.build);
    meta.files = packed->package.files;
    if (!session_ids.empty()) meta.session_ids = session_ids;
    meta.os = packed->os;
    meta.auto_ = upload::ReportAuto{job.report.trigger.kind, job.report.trigger.at, job.report.trigger.detail};
    meta.client_time = job.now_ms;
    auto meta_text = upload::report_meta(meta);
    if (!meta_text) return std::unexpected(meta_text.error());
    upload::PreparedUpload prepared;
    prepared.address = std::move(*address);
    prepared.device_id = config.device_id;
    prepared.content_sha256 = upload::sha256_hex(packed->package.zip);
    prepared.meta = std::move(*meta_text);
    prepared.body = std::make_shared<const std::string>(std::move(packed->package.zip));
    return prepared;
}

class ProgramAutoReports final : public setup::services::AutoDiagnostics {
public:
    ProgramAutoReports(base::rt::Runtime& runtime, AutoServiceOptions options)
        : runtime_(runtime), options_(std::move(options)) {}

    void start_auto_diagnostics(platform::shell::AppHandle& app, const setup::services::AutoReportValue& value,
                                std::optional<core::run_state::PreviousRun> previous,
                                base::rt::BroadcastReceiver<core::agent::OrchestratorEvent> events) override {
        if (!value.enabled) return;
        Found found{app.state<logging::Logging>(), app.state<core::agent::AgentControl>(),
                    app.state<core::build_info::BuildInfo>(), app.state<Diagnostics>()};
        if (!found.logging || !found.control || !found.build || !found.diagnostics) {
            HLOG_WARN(ar::kAutoTarget, "diagnostics: auto: a managed state of the reports is missing; none this run");
            return;
        }
        auto env = std::make_shared<ar::AutoReportsEnv>();
        env->clock = &base::system_clock();
        env->pool = &runtime_.blocking();
        env->timers = &runtime_.timers();
        env->files = &platform::real_files();
        env->record_path = ar::limits_record_path;
        env->log_generation = [logging = found.logging] { return logging->log_off_generation.load(); };
        env->log_on = [logging = found.logging] { return logging::log_is_on(*logging); };
        env->start_note = options_.start_note;
        env->pack = [found](const ar::PackJob& job) { return pack_report(found, job); };
        auto send = std::make_shared<ar::SendServices>();
        send->diagnostics = found.diagnostics;
        send->build = copy_report_inputs(*found.build);
        send->pool = &runtime_.blocking();
        send->timers = &runtime_.timers();
        send->extra_ca_file = options_.extra_ca_file;
        env->send = [executor = runtime_.executor(), send](ar::AutoUploadJob job, ar::OutcomeGuard guard) {
            return base::rt::spawn_stoppable(executor, "halvern-auto-upload",
                                             ar::send_auto_report(std::move(job), std::move(guard), send))
                .stop;
        };
        const std::optional<bool> restarted = previous ? previous->pc_restarted : std::nullopt;
        ar::spawn_auto_reports(runtime_.executor(), std::move(env), last_exit_of(previous), restarted,
                               std::move(events));
    }

private:
    base::rt::Runtime& runtime_;
    AutoServiceOptions options_;
};

}  // namespace

std::shared_ptr<setup::services::AutoDiagnostics> program_auto_reports(base::rt::Runtime& runtime,
                                                                      AutoServiceOptions options) {
    return std::make_shared<ProgramAutoReports>(runtime, std::move(options));
}

}  // namespace halvern::app::diagnostics
