#include "app/src/helper/fakerinput_setup/progress/progress.hpp"

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "core/state/records/agent_events/queue.hpp"

namespace halvern::app::fakerinput_setup {

namespace {
constexpr std::uint64_t kInstallMsCap = 2'592'000'000;  // 30 days
}


std::string progress_json(const MaintenanceProgress& progress) {
    return text_and_steps_json("operation", operation_name(progress.operation), progress.steps);
}

void emit_fakerinput_progress(ProgressSink& sink, const MaintenanceProgress& progress) {
    auto sent = sink.emit ? sink.emit(sink.label, "fakerinput-progress", progress_json(progress))
                          : base::Result<void>(base::fail("no window to send to"));
    if (sent) return;
    const std::string steps = steps_text(progress.steps);
    if (!sink.warned) {
        sink.warned = true;
        HLOG_WARN(kSetupTarget,
                  fmt::format("FakerInput: progress not sent to the window ({}); its dialog will jump to the result",
                              sent.error().display()),
                  {"steps", steps});
    } else {
        HLOG_DEBUG(kSetupTarget, fmt::format("FakerInput: progress not sent to the window ({})", sent.error().display()),
                   {"steps", steps});
    }
}

ProgressTracker::ProgressTracker(MaintenanceOperation operation, ProgressSink sink, const base::Clock& clock)
    : clock_(clock), started_(clock.now()), sink_(std::move(sink)), operation_(operation) {}

void ProgressTracker::set_maintenance_phase(MaintenancePhase phase, MsiOperation msi) {
    if (phase_ && *phase_ == phase && msi_ == msi) return;
    const std::string_view from = phase_ ? phase_name(*phase_) : std::string_view("-");
    const std::string previous(from);
    phase_ = phase;
    msi_ = msi;
    const Steps steps = steps_of_phase(operation_, phase, msi);
    HLOG_INFO(kProgressTarget, "FakerInput maintenance phase", {"operation", operation_name(operation_)},
              {"msi", msi_word(msi)}, {"from", previous}, {"phase", phase_name(phase)},
              {"elapsed_ms", base::whole_ms(clock_.now() - started_)}, {"steps", steps_text(steps)});
    emit_fakerinput_progress(sink_, MaintenanceProgress{operation_, steps});
}

AgentEventRecorder queue_recorder() {
    return [](core::agent_events::AgentEventKind kind, std::uint64_t at) {
        (void)core::agent_events::record_agent_event(std::move(kind), at);
    };
}

void record_install_end(base::Instant start, core::agent_events::DriverOutcome outcome, std::string_view step,
                        std::optional<std::int32_t> code, const base::Clock& clock, const AgentEventRecorder& record) {
    const std::uint64_t ms = std::min(base::whole_ms(clock.now() - start), kInstallMsCap);
    const std::string_view outcome_name = outcome == core::agent_events::DriverOutcome::Ok       ? "ok"
                                          : outcome == core::agent_events::DriverOutcome::Failed ? "failed"
                                                                                                 : "cancelled";
    HLOG_DEBUG(kSetupTarget, "FakerInput: install ended; recorded for the server", {"outcome", outcome_name},
               {"step", step}, {"code", code ? std::to_string(*code) : std::string("-")}, {"ms", ms});
    core::agent_events::DriverInstallFinished event;
    event.outcome = outcome;
    event.step = std::string(step);
    if (code) event.code = *code;
    event.ms = ms;
    if (record) record(core::agent_events::AgentEventKind{std::move(event)}, base::unix_ms_now(clock));
}

}  // namespace halvern::app::fakerinput_setup
