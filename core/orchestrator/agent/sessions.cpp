#include "core/orchestrator/agent/sessions.hpp"

#include <algorithm>
#include <exception>

#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/end_detail.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/state/agent_text/checks.hpp"

namespace halvern::core::agent {

namespace {

void send_session_end(const Outbox& outbox, std::string_view session, std::string_view reason,
                      std::optional<SessionEndDetail> detail) {
    relay::send_or_hold(outbox, AgentToServer{AgentToServer::SessionEnd{std::string(session), std::string(reason),
                                                                        std::move(detail)}});
}

void emit_ended(Agent& agent, std::string_view session, std::string_view reason) {
    emit_agent_event(agent,
                     OrchestratorEvent{OrchestratorEvent::SessionEnded{std::string(session), std::string(reason)}});
}

std::optional<AdmissionMode> key_mode_of(Agent& agent, std::string_view code) {
    return agent.admission ? agent.admission->refusal_key_mode(code) : std::nullopt;
}

// Both paths end here.
void common_tail(Agent& agent, std::string_view session) {
    agent.pending_requests.erase(std::string(session));
    // A peer still proving itself is told to close now; its start finds
    // the request gone and opens nothing.
    if (auto proving = agent.proving_peers.extract(std::string(session)); !proving.empty()) {
        close_peer(proving.mapped().close, session);
    }
    std::lock_guard lock(agent.status->mutex);
    std::erase_if(agent.status->status.live_sessions,
                  [&](const LiveSessionRow& row) { return row.session_id == session; });
}

}  // namespace

void tell_admission_ended(Agent& agent, std::string_view session) {
    if (agent.waiting_sessions.contains(std::string(session))) return;
    if (agent.admission) agent.admission->session_ended(session);
}

void close_peer(const PeerCloseHandle& handle, std::string_view session) {
    if (handle && handle->receiver_count() > 0) {
        handle->send(true);
        HLOG_DEBUG(kAgentTarget, "peer told to close", {"session", session});
        return;
    }
    HLOG_DEBUG(kAgentTarget, "peer already gone; nothing to close", {"session", session});
}

void end_session(Agent& agent, std::string_view session, bool notify_backend, std::string_view reason,
                 std::optional<std::string> ended_detail, const Outbox& outbox) {
    auto found = agent.live_sessions.map.find(std::string(session));
    if (found == agent.live_sessions.map.end()) {
        bool was_pending = agent.pending_requests.erase(std::string(session)) > 0;
        HLOG_DEBUG(kAgentTarget, "end for a session that is not running", {"session", session}, {"reason", reason},
                   {"was_pending", was_pending});
        if (was_pending && agent.session_log) agent.session_log->session_log_ended(session, reason);
        common_tail(agent, session);
        if (was_pending) tell_admission_ended(agent, session);
        return;
    }
    LiveSession live = std::move(found->second);
    agent.live_sessions.map.erase(found);
    HLOG_INFO(kAgentTarget, "session ended: tearing down peer, capture and encoder", {"session", session},
              {"reason", reason}, {"ended_detail", ended_detail ? *ended_detail : std::string("-")},
              {"telegram_user_id", live.telegram_user_id},
              {"username", live.username ? *live.username : std::string("-")}, {"notify_backend", notify_backend},
              {"live", static_cast<std::uint64_t>(agent.live_sessions.map.size())});
    // Input stops first.
    live.ending->store(true, std::memory_order_release);
    if (live.driver) live.driver->mark_input_refused(reason);
    // 4. The final report goes whatever the backend is told.
    ReportOutcome outcome = live.driver ? live.driver->final_report(outbox, session) : ReportOutcome::AfterFinal;
    HLOG_DEBUG(kAgentTarget, "final session report", {"session", session}, {"reason", reason},
               {"outcome", report_outcome_text(outcome)},
               {"duration_ms", base::whole_ms(agent.timers->now() - live.started)});
    if (agent.driver) agent.driver->game_access_session_ended(session);
    // Input, peer, capture and encoder torn down.
    if (live.driver) prune_ended_sessions(*agent.running_teardowns, live.driver->start_input_end(session));
    // The backend is told, with the session's path, before the peer's
    // orderly close begins: the viewer learns of the close from the
    // transport at once, and the reason, which decides its words and when
    // it asks again, is then on its way already.
    if (notify_backend) {
        PeerPathVerdict path;
        {
            std::lock_guard lock(live.path->mutex);
            path = live.path->value;
        }
        auto detail = session_end_detail(session, path, std::move(ended_detail), key_mode_of(agent, reason));
        send_session_end(outbox, session, reason, std::move(detail));
    }
    close_peer(live.peer_close, session);
    if (live.driver) live.driver->start_capture_stop(session, *agent.running_teardowns);
    emit_ended(agent, session, reason);
    // 11. Dropping the record closes its signal queue and close watch.
    { LiveSession gone = std::move(live); }
    common_tail(agent, session);
    tell_admission_ended(agent, session);
}

void refuse_session(Agent& agent, std::string session, const Verdict& verdict, const Outbox& outbox) {
    HLOG_INFO(kAgentTarget, "device keys: the session is refused", {"session", session}, {"reason", verdict.code},
              {"detail", verdict.detail ? *verdict.detail : std::string("-")});
    agent.pending_requests.erase(session);
    agent.waiting_offers.erase(session);
    if (auto held = agent.waiting_candidates.find(session); held != agent.waiting_candidates.end()) {
        std::uint64_t count = held->second.kept.size() + held->second.dropped_over_cap;
        agent.waiting_candidates.erase(held);
        HLOG_DEBUG(kAgentTarget, "device keys: the refused offer's waiting candidates are dropped",
                   {"session", session}, {"candidates", count});
    }
    emit_ended(agent, session, verdict.code);
    auto detail = refusal_end_detail(session, verdict.detail, key_mode_of(agent, verdict.code));
    send_session_end(outbox, session, verdict.code, std::move(detail));
    tell_admission_ended(agent, session);
}

std::uint64_t end_pending_session_requests(Agent& agent, std::string_view reason, const Outbox& outbox) {
    auto taken = std::exchange(agent.pending_requests, {});
    std::vector<std::string> ids;
    ids.reserve(taken.size());
    for (auto& [id, request] : taken) ids.push_back(id);
    for (const auto& id : ids) {
        HLOG_INFO(kAgentTarget, "session request ended on this PC before its offer arrived", {"session", id},
                  {"reason", reason});
        emit_ended(agent, id, reason);
        send_session_end(outbox, id, reason, std::nullopt);
        tell_admission_ended(agent, id);
    }
    return ids.size();
}

std::optional<std::string_view> waiting_bound_passed(const Agent& agent, const PendingRequest& asking) {
    const bool known = asking.known_device();
    std::size_t device = 0, person = 0, unknown = 0, unknown_in_all = 0;
    for (const auto& [id, request] : agent.pending_requests) {
        if (request.offered) continue;
        const bool same_person = request.telegram_user_id == asking.telegram_user_id;
        if (!request.known_device()) {
            ++unknown_in_all;
            if (same_person) ++unknown;
            continue;
        }
        if (!same_person) continue;
        ++person;
        if (request.device_share == asking.device_share) ++device;
    }
    if (known) {
        if (device >= kWaitingPerDevice) return "device";
        if (person >= kWaitingPerPerson) return "person";
        return std::nullopt;
    }
    if (unknown >= kWaitingUnknownShare) return "unknown";
    if (!asking.owner && unknown_in_all >= kWaitingInAll) return "in_all";
    return std::nullopt;
}

const quality::SessionPolicy* pending_quality_policy(const Agent& agent, std::string_view session) {
    auto found = agent.pending_requests.find(std::string(session));
    return found == agent.pending_requests.end() ? nullptr : &found->second.quality;
}

std::vector<std::string> expired_session_requests(const Agent& agent, base::Instant now) {
    std::vector<std::string> ids;
    for (const auto& [id, request] : agent.pending_requests) {
        if (request.arrived > now) continue;
        auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - request.arrived);
        if (whole < kRequestExpiry) continue;
        if (agent.waiting_offers.contains(id)) continue;
        if (agent.admission && agent.admission->first_offer_decided(id)) continue;
        ids.push_back(id);
    }
    return ids;
}

void expire_session_request(Agent& agent, base::Instant now, const Outbox& outbox) {
    constexpr std::string_view kReason = "no_session_request";
    for (const auto& id : expired_session_requests(agent, now)) {
        auto found = agent.pending_requests.find(id);
        if (found == agent.pending_requests.end()) continue;
        PendingRequest request = std::move(found->second);
        agent.pending_requests.erase(found);
        HLOG_INFO(kAgentTarget,
                  "session request ended: no offer came within the limit (a pending request holds the trust "
                  "windows)",
                  {"session", id}, {"telegram_user_id", request.telegram_user_id},
                  {"waited_ms", base::whole_ms(now - request.arrived)}, {"limit_ms", std::uint64_t{30000}},
                  {"reason", kReason});
        emit_ended(agent, id, kReason);
        send_session_end(outbox, id, kReason, std::nullopt);
        tell_admission_ended(agent, id);
    }
}

void give_up_session_setup(Agent& agent, std::string_view session, const PeerCloseHandle& peer_close,
                           SharedPathVerdict& path, std::string_view reason, const Outbox& outbox) {
    HLOG_DEBUG(kAgentTarget, "session setup given up; the viewer is told why", {"session", session}, {"reason", reason},
               {"setup_failed", true});
    if (agent.driver) agent.driver->game_access_session_ended(session);
    PeerPathVerdict copy;
    {
        std::lock_guard lock(path.mutex);
        copy = path.value;
    }
    auto detail = session_end_detail(session, copy, std::nullopt, key_mode_of(agent, reason));
    // The reason before the peer's close, as for a running session.
    send_session_end(outbox, session, reason, std::move(detail));
    close_peer(peer_close, session);
    emit_ended(agent, session, reason);
    tell_admission_ended(agent, session);
}

void close_records_of_sessions_left(Agent& agent) {
    if (agent.live_sessions.map.empty()) return;
    const auto now_ms = static_cast<std::int64_t>(base::unix_ms_now(agent.clock()));
    for (const auto& [id, live] : agent.live_sessions.map) {
        if (agent.session_log) agent.session_log->session_log_ended(id, kOrchestratorEndReason);
        if (agent.journal) journal_session_ended(*agent.journal, id, kOrchestratorEndReason, now_ms);
    }
    HLOG_DEBUG(kAgentTarget, "the orchestrator's end: the records of its live sessions closed (journal, session log)",
               {"sessions", static_cast<std::uint64_t>(agent.live_sessions.map.size())},
               {"reason", kOrchestratorEndReason}, {"journal", agent.journal != nullptr});
}

SessionTable::~SessionTable() { end_sessions_on_stop(*this); }

void end_sessions_on_stop(SessionTable& table) {
    if (table.map.empty()) return;
    const bool panicking = std::uncaught_exceptions() > 0;
    const auto sessions = static_cast<std::uint64_t>(table.map.size());
    if (!panicking && table.ordinary_end) {
        HLOG_DEBUG(kAgentTarget,
                   "the orchestrator ended as asked with sessions live: each is ended here (its peer closed, its input "
                   "refused and released, its capture stopped)",
                   {"sessions", sessions}, {"why", *table.ordinary_end});
    } else {
        HLOG_WARN(kAgentTarget,
                  "the orchestrator ended with sessions live: each is ended here (its peer closed, its input refused "
                  "and released, its capture stopped; nothing reaches the backend — its grace window ends them there)",
                  {"sessions", sessions}, {"panicking", panicking},
                  {"asked", table.ordinary_end ? *table.ordinary_end : std::string("-")});
    }
    auto taken = std::exchange(table.map, {});
    RunningTeardowns spare;
    RunningTeardowns& jobs = table.jobs ? *table.jobs : spare;
    for (auto& [id, live] : taken) {
        if (live.peer_close) live.peer_close->send(true);
        if (table.driver && live.driver) table.driver->offload_input_end(id, live.telegram_user_id, *live.driver, jobs);
        LiveSession gone = std::move(live);
    }
}

}  // namespace halvern::core::agent
