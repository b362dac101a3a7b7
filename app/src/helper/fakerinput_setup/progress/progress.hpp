#pragma once
// The progress of one driver maintenance: the phase the running steps set,
// turned into the three steps of the window's dialog and sent to the
// window as "fakerinput-progress"; and the install's end recorded for the
// server (`driver_install_finished`).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/src/helper/fakerinput_setup/progress/maintenance_words.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "core/state/records/agent_events/event.hpp"

namespace halvern::app::fakerinput_setup {

inline constexpr std::string_view kProgressTarget = "halvern_app_lib::fakerinput_setup::progress";
inline constexpr std::string_view kSetupTarget = "halvern_app_lib::fakerinput_setup";

struct MaintenanceProgress {
    MaintenanceOperation operation = MaintenanceOperation::Install;
    Steps steps{};
};

// {"operation":"…","steps":[…]}
[[nodiscard]] std::string progress_json(const MaintenanceProgress& progress);

// Sends one event to the window of a label; the shell's error on failure.
using WindowEmitter = std::function<base::Result<void>(const std::string& label, const std::string& event,
                                                       const std::string& payload_json)>;

// The sink of one operation: the asking window and whether a failed
// emission was warned about already.
struct ProgressSink {
    WindowEmitter emit;
    std::string label;
    bool warned = false;
};

void emit_fakerinput_progress(ProgressSink& sink, const MaintenanceProgress& progress);

class ProgressTracker {
public:
    ProgressTracker(MaintenanceOperation operation, ProgressSink sink, const base::Clock& clock);

    // Records the phase with its Windows Installer action; logs and sends
    // the steps when the pair changed.
    void set_maintenance_phase(MaintenancePhase phase, MsiOperation msi);

    [[nodiscard]] std::optional<MaintenancePhase> phase() const { return phase_; }
    [[nodiscard]] MsiOperation msi() const { return msi_; }
    [[nodiscard]] MaintenanceOperation operation() const { return operation_; }
    [[nodiscard]] base::Instant started() const { return started_; }
    [[nodiscard]] const base::Clock& clock() const { return clock_; }

private:
    const base::Clock& clock_;
    base::Instant started_;
    ProgressSink sink_;
    std::optional<MaintenancePhase> phase_;
    MsiOperation msi_ = MsiOperation::Install;
    MaintenanceOperation operation_;
};

// Where the install's facts go (the agent event queue in the program).
using AgentEventRecorder = std::function<void(core::agent_events::AgentEventKind kind, std::uint64_t at)>;
[[nodiscard]] AgentEventRecorder queue_recorder();

// Records an install's end once: `ms` since `start`, capped at 30 days.
void record_install_end(base::Instant start, core::agent_events::DriverOutcome outcome, std::string_view step,
                        std::optional<std::int32_t> code, const base::Clock& clock, const AgentEventRecorder& record);

}  // namespace halvern::app::fakerinput_setup
