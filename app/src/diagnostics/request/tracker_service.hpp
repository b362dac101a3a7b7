#pragma once
// The set-up hook's side of the reports: the session tracker started on
// the async runtime.

#include <memory>

#include "app/src/diagnostics/services/diagnostics.hpp"
#include "base/runtime/task.hpp"

namespace halvern::app::diagnostics {

[[nodiscard]] std::shared_ptr<setup::services::DiagnosticsReports> program_reports(base::rt::Executor executor);

}  // namespace halvern::app::diagnostics
