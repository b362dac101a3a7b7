#include "app/src/helper/fakerinput_setup/operation.hpp"

#include <fmt/format.h>

#include "app/src/updater/maintenance/maintenance.hpp"
#include "base/ascii.hpp"
#include "base/log/log.hpp"

namespace halvern::app::fakerinput_setup {

namespace {

// Releases the maintenance mark on every way out of the operation.
struct MarkRelease {
    ~MarkRelease() { maintenance::release_maintenance(); }
};

}  // namespace

std::string_view outcome_answer_name(MaintenanceOutcome outcome) {
    switch (outcome) {
        case MaintenanceOutcome::Done: return "done";
        case MaintenanceOutcome::RestartRequired: return "restart_required";
        case MaintenanceOutcome::Cancelled: return "cancelled";
        case MaintenanceOutcome::InstallerBusy: return "installer_busy";
        case MaintenanceOutcome::DeviceMissing: return "device_missing";
        case MaintenanceOutcome::Failed: break;
    }
    return "failed";
}

std::string_view outcome_log_name(MaintenanceOutcome outcome) {
    switch (outcome) {
        case MaintenanceOutcome::Done: return "Done";
        case MaintenanceOutcome::RestartRequired: return "RestartRequired";
        case MaintenanceOutcome::Cancelled: return "Cancelled";
        case MaintenanceOutcome::InstallerBusy: return "InstallerBusy";
        case MaintenanceOutcome::DeviceMissing: return "DeviceMissing";
        case MaintenanceOutcome::Failed: break;
    }
    return "Failed";
}

std::string result_json(const MaintenanceResult& result) {
    return text_and_steps_json("outcome", outcome_answer_name(result.outcome), result.steps);
}

Steps final_steps(MaintenanceOperation operation, MaintenanceOutcome outcome, std::optional<MaintenancePhase> phase,
                  MsiOperation msi) {
    using S = StepState;
    if (outcome == MaintenanceOutcome::Done) return {S::Done, S::Done, S::Done};
    if (!phase) return {S::Stopped, S::Pending, S::Pending};
    Steps steps = steps_of_phase(operation, *phase, msi);
    for (auto& s : steps) {
        if (s == S::Active) s = S::Stopped;
    }
    return steps;
}

std::expected<MaintenanceResult, std::string> run_fakerinput_operation(MaintenanceOperation operation, ProgressSink sink,
                                                                       const SetupParts& parts) {
    MarkRelease release;  // the last act, after the tracker is gone
    const std::string op(operation_name(operation));
    StepResult result = std::unexpected(std::string());
    std::optional<MaintenancePhase> phase;
    MsiOperation msi = MsiOperation::Install;
    base::Instant started;
    {
        ProgressTracker tracker(operation, std::move(sink), *parts.clock);
        started = tracker.started();
        auto refused_no_product = [&](const DriverPresence& p) {
            return fmt::format("{} refused: Windows Installer holds no FakerInput product (driver {})", op,
                               driver_state_name(p.state));
        };
        switch (operation) {
            case MaintenanceOperation::Install: {
                auto presence = parts.reader->read_fakerinput_driver("install");
                if (presence.state == DriverState::NotInstalled) {
                    result = install_fakerinput_package(parts, tracker);
                } else {
                    result = std::unexpected(fmt::format(
                        "install refused: the driver is {} now (install needs neither device nor product)",
                        driver_state_name(presence.state)));
                }
                break;
            }
            case MaintenanceOperation::Remove: {
                auto presence = parts.reader->read_fakerinput_driver("remove");
                if (!presence.product) {
                    result = std::unexpected(refused_no_product(presence));
                } else {
                    result = remove_registered_fakerinput(parts, *presence.product, tracker);
                }
                break;
            }
            case MaintenanceOperation::Reinstall: {
                auto presence = parts.reader->read_fakerinput_driver("reinstall");
                if (!presence.product) {
                    result = std::unexpected(refused_no_product(presence));
                    break;
                }
                result = remove_registered_fakerinput(parts, *presence.product, tracker);
                if (!result) break;
                if (*result != MaintenanceOutcome::Done) {
                    HLOG_INFO(kSetupTarget, "FakerInput reinstall: stopped after the removal",
                              {"outcome", outcome_log_name(*result)});
                    break;
                }
                HLOG_INFO(kSetupTarget, "FakerInput reinstall: removed; installing the embedded package");
                result = install_fakerinput_package(parts, tracker);
                break;
            }
        }
        (void)parts.reader->read_fakerinput_driver("after operation");
        phase = tracker.phase();
        msi = tracker.msi();
    }
    const std::uint64_t elapsed = base::whole_ms(parts.clock->now() - started);
    const std::string phase_text(phase ? phase_name(*phase) : std::string_view("-"));
    MaintenanceOutcome outcome = MaintenanceOutcome::Failed;
    if (!result) {
        if (!phase) {
            HLOG_DEBUG(kProgressTarget, "FakerInput maintenance refused before any step started", {"operation", op},
                       {"error", result.error()});
            return std::unexpected(result.error());
        }
        HLOG_WARN(kProgressTarget, "FakerInput maintenance failed after it started", {"operation", op},
                  {"phase", phase_text}, {"elapsed_ms", elapsed}, {"error", result.error()});
    } else {
        outcome = *result;
    }
    MaintenanceResult answer{outcome, final_steps(operation, outcome, phase, msi)};
    std::string steps;
    for (std::size_t i = 0; i < answer.steps.size(); ++i) {
        std::string_view n = step_name(answer.steps[i]);
        steps += (i ? ", " : "[") + std::string(1, base::ascii_upper(n[0])) + std::string(n.substr(1));
    }
    steps += "]";
    HLOG_DEBUG(kProgressTarget, "FakerInput maintenance: the dialog's final steps", {"operation", op},
               {"outcome", outcome_log_name(outcome)}, {"phase", phase_text}, {"elapsed_ms", elapsed}, {"steps", steps});
    return answer;
}

}  // namespace halvern::app::fakerinput_setup
