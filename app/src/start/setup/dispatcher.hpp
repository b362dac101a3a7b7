#pragma once
// The program's dispatcher with every command body this build has; the
// rest of the table answers that the command is not available.

#include <functional>
#include <memory>
#include <optional>

#include "app/src/diagnostics/request/send_logs.hpp"
#include "app/src/ground/commands/dispatcher.hpp"

namespace halvern::base::rt {
class BlockingPool;
}

namespace halvern::app::setup {

// `blocking`: where the commands whose bodies block run (the hotkeys');
// without it they answer "failed". `reports`: what `send_logs` sends with;
// without it the command is not available. `more` adds the bodies of
// modules that build on the set-up (the game helper's).
[[nodiscard]] std::shared_ptr<const commands::Dispatcher> standard_dispatcher(
    std::optional<base::rt::Executor> executor, base::rt::BlockingPool* blocking = nullptr,
    std::optional<diagnostics::SendLogsServices> reports = std::nullopt,
    const std::function<void(commands::Dispatcher&)>& more = {});

// The shell's call handler over a dispatcher.
[[nodiscard]] platform::shell::CallHandler call_handler(std::shared_ptr<const commands::Dispatcher> dispatcher);

}  // namespace halvern::app::setup
