#include "app/src/helper/fakerinput_setup/progress/maintenance_words.hpp"

#include "base/json/writer.hpp"

namespace halvern::app::fakerinput_setup {

std::string_view operation_name(MaintenanceOperation operation) {
    switch (operation) {
        case MaintenanceOperation::Install: return "install";
        case MaintenanceOperation::Remove: return "remove";
        case MaintenanceOperation::Reinstall: return "reinstall";
    }
    return "install";
}

std::string_view msi_word(MsiOperation operation) {
    return operation == MsiOperation::Install ? "install" : "uninstall";
}

std::string_view phase_name(MaintenancePhase phase) {
    switch (phase) {
        case MaintenancePhase::Consent: return "consent";
        case MaintenancePhase::Working: return "working";
        case MaintenancePhase::ConsentOrWorking: return "consent_or_working";
        case MaintenancePhase::Device: return "device";
    }
    return "consent";
}

std::string_view step_name(StepState state) {
    switch (state) {
        case StepState::Pending: return "pending";
        case StepState::Active: return "active";
        case StepState::Done: return "done";
        case StepState::Stopped: return "stopped";
    }
    return "pending";
}

Steps steps_of_phase(MaintenanceOperation operation, MaintenancePhase phase, MsiOperation msi) {
    using S = StepState;
    if (operation == MaintenanceOperation::Reinstall) {
        // Step 1 is the whole removal run, steps 2 and 3 the install run.
        if (msi == MsiOperation::Uninstall) return {S::Active, S::Pending, S::Pending};
        if (phase == MaintenancePhase::Device) return {S::Done, S::Done, S::Active};
        return {S::Done, S::Active, S::Pending};
    }
    switch (phase) {
        case MaintenancePhase::Consent: return {S::Active, S::Pending, S::Pending};
        case MaintenancePhase::Working: return {S::Done, S::Active, S::Pending};
        case MaintenancePhase::ConsentOrWorking: return {S::Active, S::Active, S::Pending};
        case MaintenancePhase::Device: return {S::Done, S::Done, S::Active};
    }
    return {S::Active, S::Pending, S::Pending};
}

std::string steps_text(const Steps& steps) {
    std::string out = "[";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i) out += ", ";
        out += step_name(steps[i]);
    }
    return out + "]";
}

void append_steps_member(std::string& body, const Steps& steps) {
    base::json::append_string(body, "steps");
    body += ":[";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i) body += ',';
        base::json::append_string(body, step_name(steps[i]));
    }
    body += ']';
}

std::string text_and_steps_json(std::string_view key, std::string_view value, const Steps& steps) {
    std::string out = "{";
    base::json::append_string(out, key);
    out += ':';
    base::json::append_string(out, value);
    out += ',';
    append_steps_member(out, steps);
    out += '}';
    return out;
}

}  // namespace halvern::app::fakerinput_setup
