#include "core/orchestrator/agent/offline_command.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/orchestrator/agent/log_targets.hpp"

namespace halvern::core::agent {

OfflineTreatment offline_treatment(const AgentCommand& command, reconnect::AttemptWait wait, base::Duration waited) {
    const auto wait_text = reconnect::wait_name(wait);
    if (std::holds_alternative<AgentCommand::Retry>(command.v)) {
        HLOG_INFO(kAgentTarget, "owner asked to retry: connecting now", {"wait", wait_text},
                  {"waited_s", std::chrono::duration_cast<std::chrono::seconds>(waited).count()});
        return OfflineTreatment::Retry;
    }
    if (std::holds_alternative<AgentCommand::RespondToPair>(command.v)) {
        HLOG_DEBUG(kAgentTarget,
                   fmt::format("ignoring {} while signaling is offline: it needs a live backend", command.step_name()),
                   {"wait", wait_text});
        return OfflineTreatment::Drop;
    }
    HLOG_DEBUG(kAgentTarget,
               fmt::format("serving {} while signaling is offline; what it tells the backend is held for the next "
                           "connection",
                           command.step_name()),
               {"wait", wait_text});
    return OfflineTreatment::Serve;
}

}  // namespace halvern::core::agent
