#pragma once
// How a command is taken while no link is up: Retry ends the wait, an
// answer to a pairing request needs a live backend and is dropped, and
// every other command is served as during a connection (what it tells the
// backend waits in the relay for the next link).

#include "base/time.hpp"
#include "core/orchestrator/agent/commands.hpp"
#include "core/orchestrator/agent/reconnect/policy.hpp"

namespace halvern::core::agent {

enum class OfflineTreatment { Retry, Drop, Serve };

// Logs the treatment; `waited` is how long the wait has run.
[[nodiscard]] OfflineTreatment offline_treatment(const AgentCommand& command, reconnect::AttemptWait wait,
                                                 base::Duration waited);

}  // namespace halvern::core::agent
