#include "core/orchestrator/agent/announce.hpp"

#include <fmt/core.h>

#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/device_keys.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/orchestrator/agent/sessions.hpp"
#include "core/orchestrator/relay/relay.hpp"
#include "core/state/agent_text/checks.hpp"

namespace halvern::core::agent {

std::optional<std::string> device_name_for_backend(SharedSettings& settings, std::string_view what) {
    std::string stored;
    {
        std::lock_guard lock(settings.mutex);
        stored = settings.settings.config.name;
    }
    auto checked = agent_text::normalize_device_name(stored);
    if (!checked) {
        HLOG_WARN(kAgentTarget,
                  fmt::format("the stored device name is not a valid one ({}): not sent, and the Mini App keeps the "
                              "name the backend has",
                              checked.error().display()),
                  {"name", stored}, {"why", checked.error().code()}, {"what", what});
        return std::nullopt;
    }
    HLOG_DEBUG(kAgentTarget, "sending this PC's name to the backend", {"name", *checked}, {"what", what});
    return std::move(*checked);
}

void announce_after_reconnect(Agent& agent, std::uint64_t link, const Outbox& outbox) {
    if (auto name = device_name_for_backend(*agent.settings, "device_name")) {
        relay::send_or_hold(outbox, AgentToServer{AgentToServer::DeviceName{std::move(*name)}});
    }
    send_key_mode(agent, outbox, true, "connected");
    send_grant_token(agent, outbox, "connected");
    send_party_state(agent, outbox, "connected");

    const base::Instant now = agent.clock().now();
    const std::uint64_t live = agent.live_sessions.map.size();
    for (auto& [id, session] : agent.live_sessions.map) {
        ReportOutcome outcome = ReportOutcome::OutboxGone;
        if (session.driver) outcome = session.driver->stats_report(outbox, id);
        HLOG_DEBUG(kAgentTarget, "live session re-announced (its stats) so the backend re-binds it to this connection",
                   {"session", id}, {"link", link}, {"duration_ms", base::to_ms(now - session.started)},
                   {"outcome", report_outcome_text(outcome)});
    }

    std::vector<std::string> ids;
    ids.reserve(agent.pending_requests.size());
    for (const auto& [id, request] : agent.pending_requests) ids.push_back(id);
    for (const auto& id : ids) {
        agent.pending_requests.erase(id);
        HLOG_INFO(kAgentTarget,
                  "session request from before the reconnect given up: its offer cannot reach this connection",
                  {"session", id}, {"link", link});
        emit_agent_event(agent, OrchestratorEvent{OrchestratorEvent::SessionEnded{id, "agent_disconnected"}});
        relay::send_or_hold(outbox, AgentToServer{AgentToServer::SessionEnd{id, "agent_disconnected", std::nullopt}});
        tell_admission_ended(agent, id);
    }
    if (live != 0 || !ids.empty()) {
        HLOG_INFO(kAgentTarget, "signaling connected with sessions from before: each named to the backend",
                  {"link", link}, {"live", live}, {"requests_given_up", static_cast<std::uint64_t>(ids.size())});
    } else {
        HLOG_DEBUG(kAgentTarget, "signaling connected; no session to re-announce", {"link", link});
    }
}

}  // namespace halvern::core::agent
