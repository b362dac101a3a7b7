#pragma once
// Owner commands: every press in the window, the tray or an owner hotkey
// that changes what the agent does becomes one `AgentCommand`, queued for
// the orchestrator without waiting for it. The window's bodies answer null
// once their command is queued.

#include <string>
#include <string_view>

#include "app/src/ground/commands/dispatcher.hpp"
#include "core/orchestrator/agent/agent.hpp"

namespace halvern::app::commands {

// Queues `command` for the orchestrator; `from` ("window", "tray",
// "hotkey") only goes into log lines. Never blocks, never fails: a stopped
// orchestrator drops it with a warning.
void send_owner_command(core::agent::AgentControl& control, core::agent::AgentCommand command, std::string_view from);

// A readable form of a command for the `cmd` log field.
[[nodiscard]] std::string describe_command(const core::agent::AgentCommand& command);

// The bodies of the owner commands, the pairing answer among them.
void register_owner_commands(Dispatcher& dispatcher);

}  // namespace halvern::app::commands
