#pragma once
// One driver maintenance: install the carried package, remove the product
// Windows Installer holds, or both in turn; refusals by the driver's state,
// the outcome and the final state of the dialog's three steps. The package
// install and removal steps are here too.

#include <expected>
#include <string>
#include <string_view>

#include "app/src/helper/fakerinput_setup/setup_parts.hpp"

namespace halvern::app::fakerinput_setup {

enum class MaintenanceOutcome { Done, RestartRequired, Cancelled, InstallerBusy, DeviceMissing, Failed };
// "done", "restart_required", … as the window reads them.
[[nodiscard]] std::string_view outcome_answer_name(MaintenanceOutcome outcome);
// `Done`, `RestartRequired`, … for log fields.
[[nodiscard]] std::string_view outcome_log_name(MaintenanceOutcome outcome);

struct MaintenanceResult {
    MaintenanceOutcome outcome = MaintenanceOutcome::Failed;
    Steps steps{};
};
// {"outcome":"…","steps":[…]}
[[nodiscard]] std::string result_json(const MaintenanceResult& result);

using StepResult = std::expected<MaintenanceOutcome, std::string>;

[[nodiscard]] StepResult install_fakerinput_package(const SetupParts& parts, ProgressTracker& progress);
[[nodiscard]] StepResult remove_registered_fakerinput(const SetupParts& parts, const RegisteredProduct& product,
                                                      ProgressTracker& progress);
// Probes until the device's presence is `want` or 34 probes ran.
[[nodiscard]] bool poll_fakerinput_device(const SetupParts& parts, bool want, std::string_view why);

// The final steps of an outcome after the last phase shown.
[[nodiscard]] Steps final_steps(MaintenanceOperation operation, MaintenanceOutcome outcome,
                                std::optional<MaintenancePhase> phase, MsiOperation msi);

// Runs the whole operation on this thread while the maintenance mark is
// held, and releases the mark as its last act (also when it unwinds).
[[nodiscard]] std::expected<MaintenanceResult, std::string> run_fakerinput_operation(MaintenanceOperation operation,
                                                                                     ProgressSink sink,
                                                                                     const SetupParts& parts);

}  // namespace halvern::app::fakerinput_setup
