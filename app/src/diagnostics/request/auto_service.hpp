#pragma once
// The automatic reports as the set-up hook starts them: their world made
// from the shell's managed state (the logging state, the agent's settings
// and sessions, the build, the diagnostics state), packing through the
// report's gathering step and sending through the signed upload.

#include <memory>
#include <optional>
#include <string>

#include "app/src/diagnostics/auto/task.hpp"
#include "app/src/diagnostics/services/auto_diagnostics.hpp"
#include "base/runtime/runtime.hpp"

namespace halvern::app::diagnostics {

struct AutoServiceOptions {
    std::optional<std::string> extra_ca_file;  // trusted besides the system's (development builds)
    std::optional<auto_reports::StartNote> start_note;
};

[[nodiscard]] std::shared_ptr<setup::services::AutoDiagnostics> program_auto_reports(base::rt::Runtime& runtime,
                                                                                     AutoServiceOptions options);

}  // namespace halvern::app::diagnostics
