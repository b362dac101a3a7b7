#include "core/orchestrator/agent/loop_turn.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/log_targets.hpp"

namespace halvern::core::agent {

std::vector<std::string> ended_waiting_sessions(const Agent& agent) {
    std::vector<std::string> ids;
    for (const auto& id : agent.waiting_sessions) {
        if (!agent.live_sessions.map.contains(id) && !agent.pending_requests.contains(id)) ids.push_back(id);
    }
    return ids;
}

std::vector<std::string> live_session_key_ids(const Agent& agent) {
    std::vector<std::string> ids;
    for (const auto& [session, record] : agent.admission_records) {
        if (record.key_id && agent.live_sessions.map.contains(session)) ids.push_back(record.key_id->text);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

void run_loop_turn(Agent& agent) {
    // Sessions that ended while they waited.
    for (const auto& session : ended_waiting_sessions(agent)) {
        agent.waiting_sessions.erase(session);
        agent.admission_records.erase(session);
        if (agent.waiting_offers.erase(session) > 0) {
            HLOG_DEBUG(kAgentTarget, "device keys: a session that waited for its key's write ended",
                       {"session", session});
        }
        if (auto held = agent.waiting_candidates.find(session); held != agent.waiting_candidates.end()) {
            std::uint64_t count = held->second.kept.size() + held->second.dropped_over_cap;
            agent.waiting_candidates.erase(held);
            if (count > 0) {
                HLOG_DEBUG(kAgentTarget, "device keys: an ended session's waiting candidates are dropped",
                           {"session", session}, {"candidates", count});
            }
        }
        if (agent.admission) agent.admission->session_ended(session);
    }
    // The live sessions' keys.
    auto ids = live_session_key_ids(agent);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> changed;
    {
        std::lock_guard lock(agent.live->mutex);
        if (!std::equal(ids.begin(), ids.end(), agent.live->key_ids.begin(), agent.live->key_ids.end())) {
            ++agent.live->generation;
            agent.live->key_ids = std::set<std::string>(ids.begin(), ids.end());
            changed.emplace(ids.size(), agent.live->generation);
        }
    }
    if (changed) {
        HLOG_DEBUG(kAgentTarget, "device keys: the keys of live sessions changed (the window reads them again)",
                   {"live", changed->first}, {"generation", changed->second});
    }
    // Whether the pairing window is open.
    bool open = false;
    {
        std::lock_guard lock(agent.status->mutex);
        open = agent.status->status.pairing.panel == pairing::PanelState::Open;
    }
    if (agent.admission) agent.admission->set_pairing_panel_open(open, "the loop's turn");
    set_pair_window_reading(agent);
}

void adopt_key_identity(Agent& agent, std::string_view session) {
    auto record = agent.admission_records.find(std::string(session));
    if (record == agent.admission_records.end() || !record->second.identity) return;
    const KeyIdentity& identity = *record->second.identity;
    if (!identity.take_over) return;
    auto request = agent.pending_requests.find(std::string(session));
    if (request == agent.pending_requests.end()) return;
    HLOG_DEBUG(kAgentTarget, "device keys: the session's person and role are the key record's", {"session", session},
               {"server_user", request->second.telegram_user_id}, {"record_user", identity.telegram_user_id},
               {"role", identity.role == 0 ? "owner" : "guest"});
    request->second.telegram_user_id = identity.telegram_user_id;
    request->second.name = identity.username.value_or(std::string());
}

}  // namespace halvern::core::agent
