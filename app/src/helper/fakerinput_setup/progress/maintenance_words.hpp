#pragma once
// The words of a driver maintenance that the operation, its steps and the
// window share: which operation, which Windows Installer action, which
// phase, and the state of each of the dialog's three steps.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvern::app::fakerinput_setup {

enum class MaintenanceOperation : std::uint8_t { Install, Remove, Reinstall };
// "install", "remove", "reinstall".
[[nodiscard]] std::string_view operation_name(MaintenanceOperation operation);

enum class MsiOperation : std::uint8_t { Install, Uninstall };
// "install", "uninstall".
[[nodiscard]] std::string_view msi_word(MsiOperation operation);

enum class MaintenancePhase : std::uint8_t { Consent, Working, ConsentOrWorking, Device };
// "consent", "working", "consent_or_working", "device".
[[nodiscard]] std::string_view phase_name(MaintenancePhase phase);

enum class StepState : std::uint8_t { Pending, Active, Done, Stopped };
// "pending", "active", "done", "stopped".
[[nodiscard]] std::string_view step_name(StepState state);

using Steps = std::array<StepState, 3>;

// The steps a phase shows while it runs (never `Stopped`).
[[nodiscard]] Steps steps_of_phase(MaintenanceOperation operation, MaintenancePhase phase, MsiOperation msi);

// "[active, pending, pending]" for log fields.
[[nodiscard]] std::string steps_text(const Steps& steps);
// `"steps":["…","…","…"]` into an object being written.
void append_steps_member(std::string& json_object_body, const Steps& steps);
// {"key":"value","steps":[…]}: the progress event's payload and the
// maintenance commands' answer.
[[nodiscard]] std::string text_and_steps_json(std::string_view key, std::string_view value, const Steps& steps);

}  // namespace halvern::app::fakerinput_setup
