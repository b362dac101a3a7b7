#include "core/orchestrator/agent/key_sweep.hpp"

#include <algorithm>
#include <fmt/core.h>

#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/orchestrator/agent/sessions.hpp"

namespace halvern::core::agent {

namespace {

constexpr std::string_view kAdmission = "halvern_core::admission";
using Lookup = DeviceKeyStore::KeyLookup;

std::uint64_t counting(Admission& admission) {
    std::uint64_t n = 0;
    for (const auto& e : admission.table()) n += e.counts ? 1 : 0;
    return n;
}

void sort_by_session(std::vector<EndedRecord>& records) {
    std::sort(records.begin(), records.end(),
              [](const EndedRecord& a, const EndedRecord& b) { return a.session < b.session; });
}

std::string_view mode_text(std::optional<AdmissionMode> mode) {
    if (!mode) return "none";
    return *mode == AdmissionMode::Strict ? "strict" : "observe";
}

}  // namespace

std::vector<DeadKeySession> sessions_with_dead_keys(Agent& agent) {
    std::vector<DeadKeySession> out;
    if (!agent.admission) return out;
    for (const auto& entry : agent.admission->table()) {
        if (!entry.key_id) continue;
        Lookup lookup = Lookup::Damaged;  // no store counts as a damaged one
        if (agent.key_store && agent.key_store->loaded()) {
            lookup = agent.key_store->damaged() ? Lookup::Damaged : agent.key_store->lookup_key(*entry.key_id);
        }
        const bool live = agent.live_sessions.map.contains(entry.session);
        const bool waiting = agent.waiting_sessions.contains(entry.session);
        bool yield = false;
        switch (lookup) {
            case Lookup::Active: break;
            case Lookup::RemovalPending:
            case Lookup::Damaged: yield = live || waiting; break;
            case Lookup::Removed:
            case Lookup::Unknown: yield = live; break;
        }
        if (!yield) continue;
        HLOG_DEBUG(kAgentTarget, "device keys: the session's key does not work in the list now",
                   {"session", entry.session}, {"kid", entry.key_id->text.substr(0, 8)}, {"live", live},
                   {"waiting", waiting});
        out.push_back(DeadKeySession{entry.session, *entry.key_id, live, waiting});
    }
    return out;
}

void end_lost_key_sessions(Agent& agent, const Outbox& outbox, std::string_view why) {
    const bool no_list = !agent.key_store || !agent.key_store->loaded() || agent.key_store->damaged();
    auto dead = sessions_with_dead_keys(agent);
    if (dead.empty() || !agent.admission) return;
    std::vector<text::KeyId> keys;
    for (const auto& d : dead) {
        if (std::find(keys.begin(), keys.end(), d.key) == keys.end()) keys.push_back(d.key);
    }
    HLOG_DEBUG(kAgentTarget, "device keys: keys of live or waiting sessions left the list", {"why", why},
               {"removed", static_cast<std::uint64_t>(keys.size())}, {"damaged", no_list});
    std::vector<EndedRecord> ended;
    auto& table = agent.admission->table();
    std::erase_if(table, [&](const AdmissionEntry& e) {
        if (!e.key_id || std::find(keys.begin(), keys.end(), *e.key_id) == keys.end()) return false;
        HLOG_DEBUG(kAdmission, "admission: the session's key was removed; ending it", {"session", e.session});
        ended.push_back(EndedRecord{e.session, "key_revoked", std::nullopt});
        return true;
    });
    sort_by_session(ended);
    agent.admission->sessions_changed(counting(*agent.admission));
    for (auto& record : ended) {
        if (no_list) {
            record.reason = "key_list_damaged";
            record.detail = "read_failed";
        }
        end_for_device_keys(agent, std::move(record), outbox);
    }
}

void sweep_device_keys(Agent& agent, const Outbox& outbox) {
    end_lost_key_sessions(agent, outbox, "sweep");
    const AdmissionMode mode = mode_in_force(agent.key_store);
    const auto previous = agent.mode_seen;
    agent.mode_seen = mode;
    if (previous != mode) {
        HLOG_INFO(kAgentTarget, "device keys: the admission's mode changed", {"strict", mode == AdmissionMode::Strict},
                  {"was", mode_text(previous)}, {"told", previous.has_value()});
    }
    if (previous && *previous != mode && agent.admission) {
        std::vector<EndedRecord> decided, pending;
        if (mode == AdmissionMode::Strict) {
            std::erase_if(agent.admission->table(), [&](const AdmissionEntry& e) {
                if (e.decided && e.proof == "signed" && !e.proof_detail) return false;
                if (!e.decided) {
                    pending.push_back(EndedRecord{e.session, "key_required", "no_proof"});
                } else if (e.proof == "key_unconfirmed" && !e.proof_detail) {
                    decided.push_back(EndedRecord{e.session, "key_unconfirmed", std::nullopt});
                } else {
                    decided.push_back(EndedRecord{e.session, "key_required", "no_proof"});
                }
                return true;
            });
        }
        HLOG_DEBUG(kAdmission,
                   pending.empty() ? std::string("admission: the PC's switch changed")
                                   : std::string("admission: the PC's switch changed; Pending requests end key_required"),
                   {"strict", mode == AdmissionMode::Strict}, {"ended", static_cast<std::uint64_t>(decided.size())},
                   {"pending_ended", static_cast<std::uint64_t>(pending.size())});
        sort_by_session(decided);
        sort_by_session(pending);
        agent.admission->sessions_changed(counting(*agent.admission));
        for (auto& r : decided) end_for_device_keys(agent, std::move(r), outbox);
        for (auto& r : pending) end_for_device_keys(agent, std::move(r), outbox);
    }
    send_key_mode(agent, outbox, false, "mode_seen");
}

void end_for_device_keys(Agent& agent, EndedRecord record, const Outbox& outbox) {
    const bool live = agent.live_sessions.map.contains(record.session);
    HLOG_INFO(kAgentTarget, "device keys: the session ends", {"session", record.session}, {"reason", record.reason},
              {"detail", record.detail ? *record.detail : std::string("-")}, {"live", live});
    if (live) {
        end_session(agent, record.session, true, record.reason, record.detail, outbox);
    } else if (agent.pending_requests.contains(record.session)) {
        refuse_session(agent, record.session, Verdict{record.reason, record.detail}, outbox);
    }
    if (agent.admission) agent.admission->session_ended(record.session);
}

void apply_binding_rule(Agent& agent, std::string_view why, const Outbox& outbox) {
    if (agent.admission) agent.admission->binding_rule(why, agent.people_taken, agent.keys_denied);
    end_unbound_people(agent, outbox, why);
}

void end_unbound_people(Agent& agent, const Outbox& outbox, std::string_view why) {
    auto taken = std::exchange(agent.people_taken, {});
    const bool denied = std::exchange(agent.keys_denied, false);
    if (denied) end_lost_key_sessions(agent, outbox, why);
    if (taken.empty()) return;
    std::vector<std::string> sessions;
    for (const auto& [id, live] : agent.live_sessions.map) {
        if (taken.contains(live.telegram_user_id)) sessions.push_back(id);
    }
    std::sort(sessions.begin(), sessions.end());
    for (const auto& id : sessions) end_session(agent, id, true, "unbound", std::nullopt, outbox);
    std::vector<std::string> requests;
    for (const auto& [id, request] : agent.pending_requests) {
        if (taken.contains(request.telegram_user_id)) requests.push_back(id);
    }
    std::sort(requests.begin(), requests.end());
    for (const auto& id : requests) {
        agent.pending_requests.erase(id);
        if (agent.session_log) agent.session_log->session_log_ended(id, "unbound");
        // The dropped request leaves the admission's books too, or it would
        // hold the trust window for the rest of the run.
        tell_admission_ended(agent, id);
    }
    HLOG_DEBUG(kAgentTarget,
               "device keys: the rule took people the current binding list does not name: their sessions and waiting "
               "requests end",
               {"why", why}, {"people", static_cast<std::uint64_t>(taken.size())}, {"keys_denied", denied},
               {"sessions_ended", static_cast<std::uint64_t>(sessions.size())},
               {"requests_dropped", static_cast<std::uint64_t>(requests.size())});
}

}  // namespace halvern::core::agent
