// The two steps of a maintenance: installing the carried package and
// removing the registered product, with the wait for the device.
#include <cstdlib>
#include <fmt/format.h>

#include "app/src/helper/fakerinput_setup/operation.hpp"
#include "app/src/helper/fakerinput_setup/windows_installer/run.hpp"
#include "app/src/updater/staged_file/staged_file.hpp"
#include "base/log/log.hpp"
#include "platform/env.hpp"

namespace halvern::app::fakerinput_setup {

namespace {

namespace wi = windows_installer;
using core::agent_events::DriverOutcome;
constexpr std::uint32_t kProbes = 34;
constexpr auto kProbeGap = std::chrono::milliseconds(300);

wi::RunParts run_parts(const SetupParts& parts) {
    return wi::RunParts{*parts.msi, parts.logs_dir, *parts.clock, parts.sleep};
}

void reopen_fakerinput_device(const SetupParts& parts, std::string_view why) {
    HLOG_DEBUG(kSetupTarget, "FakerInput: removal did not happen; reopening the device for live sessions", {"why", why});
    if (parts.backend) parts.backend->refresh_driver();
}

}  // namespace

bool poll_fakerinput_device(const SetupParts& parts, bool want, std::string_view why) {
    const base::Instant start = parts.clock->now();
    std::uint32_t failed = 0;
    std::optional<std::string> last_error;
    for (std::uint32_t attempt = 1; attempt <= kProbes; ++attempt) {
        auto found = parts.probe ? parts.probe() : input::FakerInputProbe{input::ProbeAbsent{}};
        if (auto* error = std::get_if<base::Error>(&found)) {
            HLOG_TRACE(kSetupTarget, "FakerInput device poll: probe failed", {"attempt", attempt},
                       {"error", error->display()}, {"want", want});
            ++failed;
            last_error = error->display();
        } else {
            const bool present = std::holds_alternative<input::FakerInputDevice>(found);
            if (present == want) {
                HLOG_INFO(kSetupTarget, "FakerInput device poll: settled", {"why", why}, {"present", present},
                          {"attempt", attempt}, {"failed_probes", failed},
                          {"elapsed_ms", base::whole_ms(parts.clock->now() - start)});
                return true;
            }
            HLOG_TRACE(kSetupTarget, "FakerInput device poll: not yet", {"attempt", attempt}, {"present", present},
                       {"want", want});
        }
        if (attempt < kProbes && parts.sleep) parts.sleep(kProbeGap);
    }
    HLOG_DEBUG(kSetupTarget, "FakerInput device poll: gave up", {"why", why}, {"want", want}, {"attempts", kProbes},
               {"failed_probes", failed}, {"last_error", last_error.value_or("-")},
               {"elapsed_ms", base::whole_ms(parts.clock->now() - start)});
    return false;
}

StepResult install_fakerinput_package(const SetupParts& parts, ProgressTracker& progress) {
    const base::Instant start = parts.clock->now();
    auto record = [&](DriverOutcome outcome, std::string_view step, std::optional<std::int32_t> code) {
        record_install_end(start, outcome, step, code, *parts.clock, parts.record);
    };
    progress.set_maintenance_phase(MaintenancePhase::Consent, MsiOperation::Install);
    auto staged = staged_file::stage_file(staged_file::StageRequest{
        parts.temp_dir ? parts.temp_dir() : process_temp_dir(), "Halvern-FakerInput-", "FakerInput_Setup_0.1.1_x64.msi",
        parts.package, parts.package_sha256, "FakerInput installer", "refusing to start Windows Installer"});
    if (!staged) {
        record(DriverOutcome::Failed, "unpack", std::nullopt);
        return std::unexpected(staged.error());
    }
    const std::string path = staged->path.string();
    auto run = wi::run_msiexec(MsiOperation::Install, path, progress, run_parts(parts));
    staged_file::remove_staged_file(std::move(*staged));
    if (!run) {
        record(DriverOutcome::Failed, "msiexec_start", std::nullopt);
        return std::unexpected(run.error());
    }
    switch (run->meaning) {
        case wi::ExitMeaning::Success:
            progress.set_maintenance_phase(MaintenancePhase::Device, MsiOperation::Install);
            if (poll_fakerinput_device(parts, true, "after install")) {
                if (parts.backend) parts.backend->refresh_driver();
                record(DriverOutcome::Ok, "done", run->code);
                return MaintenanceOutcome::Done;
            }
            HLOG_WARN(kSetupTarget,
                      "FakerInput: installed, but the device did not appear in time; the dialog stops at «Запуск» "
                      "(device_missing) and the section will show the driver not working",
                      {"wait_s", 10});
            record(DriverOutcome::Failed, "device", run->code);
            return MaintenanceOutcome::DeviceMissing;
        case wi::ExitMeaning::RestartRequired:
            HLOG_DEBUG(kSetupTarget, "FakerInput: install needs a restart; one look for the device");
            if (parts.backend) parts.backend->refresh_driver();
            record(DriverOutcome::Ok, "restart_required", run->code);
            return MaintenanceOutcome::RestartRequired;
        case wi::ExitMeaning::Declined:
            record(DriverOutcome::Cancelled, "uac", run->code);
            return MaintenanceOutcome::Cancelled;
        case wi::ExitMeaning::RefusedByPolicy:
            record(DriverOutcome::Failed, "uac_policy", run->code);
            return MaintenanceOutcome::Cancelled;
        case wi::ExitMeaning::Busy:
            record(DriverOutcome::Failed, "installer_busy", run->code);
            return MaintenanceOutcome::InstallerBusy;
        case wi::ExitMeaning::NotInstalled:
        case wi::ExitMeaning::Failed: break;
    }
    record(DriverOutcome::Failed, "msiexec", run->code);
    return std::unexpected(
        fmt::format("FakerInput installation failed (msiexec exit {}); see the Windows Installer log", run->code));
}

StepResult remove_registered_fakerinput(const SetupParts& parts, const RegisteredProduct& product,
                                        ProgressTracker& progress) {
    HLOG_INFO(kSetupTarget, "FakerInput: removing the registered product", {"product", product.code},
              {"version", product.version.value_or("?")});
    progress.set_maintenance_phase(MaintenancePhase::Consent, MsiOperation::Uninstall);
    if (parts.backend) parts.backend->close_device_for_maintenance();
    auto run = wi::run_msiexec(MsiOperation::Uninstall, product.code, progress, run_parts(parts));
    if (!run) {
        reopen_fakerinput_device(parts, "msiexec did not run");
        return std::unexpected(run.error());
    }
    switch (run->meaning) {
        case wi::ExitMeaning::Success:
        case wi::ExitMeaning::NotInstalled:
            progress.set_maintenance_phase(MaintenancePhase::Device, MsiOperation::Uninstall);
            if (poll_fakerinput_device(parts, false, "after removal")) return MaintenanceOutcome::Done;
            HLOG_WARN(kSetupTarget, "FakerInput: removed, but the device is still present; Windows needs a restart to finish",
                      {"product", product.code}, {"wait_s", 10});
            return MaintenanceOutcome::RestartRequired;
        case wi::ExitMeaning::RestartRequired: return MaintenanceOutcome::RestartRequired;
        case wi::ExitMeaning::Declined:
            reopen_fakerinput_device(parts, "cancelled: the UAC prompt was declined");
            return MaintenanceOutcome::Cancelled;
        case wi::ExitMeaning::RefusedByPolicy:
            reopen_fakerinput_device(parts,
                                     "refused by system policy (elevation denied without a prompt, or Windows Installer "
                                     "restricted); nothing changed");
            return MaintenanceOutcome::Cancelled;
        case wi::ExitMeaning::Busy:
            reopen_fakerinput_device(parts, "another installation in progress");
            return MaintenanceOutcome::InstallerBusy;
        case wi::ExitMeaning::Failed: break;
    }
    reopen_fakerinput_device(parts, "msiexec failed");
    return std::unexpected(
        fmt::format("FakerInput removal failed (msiexec exit {}); see the Windows Installer log", run->code));
}

std::filesystem::path process_temp_dir() {
    auto tmp = platform::system_environment().get("TMPDIR");
    if (tmp && !tmp->empty()) return *tmp;
    return "/tmp";
}

}  // namespace halvern::app::fakerinput_setup
