#pragma once
// The program's dispatcher with every command body this build has; the
// rest of the table answers that the command is not available.

#include <memory>
#include <optional>

#include "app/src/commands/dispatcher.hpp"
#include "app/src/diagnostics/request/send_logs.hpp"

namespace halvern::app::setup {

// `reports`: what `send_logs` sends with; without it the command is not
// available.
[[nodiscard]] std::shared_ptr<const commands::Dispatcher> standard_dispatcher(
    std::optional<base::rt::Executor> executor, std::optional<diagnostics::SendLogsServices> reports = std::nullopt);

// The shell's call handler over a dispatcher.
[[nodiscard]] platform::shell::CallHandler call_handler(std::shared_ptr<const commands::Dispatcher> dispatcher);

}  // namespace halvern::app::setup
