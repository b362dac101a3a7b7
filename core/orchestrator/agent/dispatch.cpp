#include "core/orchestrator/agent/dispatch.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/orchestrator/agent/reconnect/error_codes.hpp"
#include "core/orchestrator/agent/sessions.hpp"
#include "core/orchestrator/pairing/code_panel.hpp"
#include "core/state/agent_text/checks.hpp"
#include "core/state/records/journal/sessions.hpp"
#include "transport/signaling/message_log.hpp"

namespace halvern::core::agent {

namespace rt = base::rt;
namespace sig = transport::signaling;
using sig::ServerToAgent;

namespace {

void on_backend_session_end(Agent& agent, const Outbox& outbox, const ServerToAgent::SessionEnd& end) {
    HLOG_INFO(kAgentTarget, fmt::format("session_end {} ({})", end.session_id, end.reason.value_or("None")),
              {"session", end.session_id});
    if (end.reason && *end.reason == "unknown_session") {
        HLOG_DEBUG(kAgentTarget, "the backend no longer has this session: it ended while signaling was down",
                   {"session", end.session_id}, {"running", agent.live_sessions.map.contains(end.session_id)});
    }
    if (agent.journal) {
        journal::apply_backend_reason(*agent.journal, end.session_id,
                                      end.reason ? std::optional<std::string_view>(*end.reason) : std::nullopt,
                                      static_cast<std::int64_t>(base::unix_ms_now(agent.clock())));
    }
    end_session(agent, end.session_id, false, "server_ended", std::nullopt, outbox);
}

void on_transient_error(Agent& agent, const ServerToAgent::Error& error) {
    HLOG_WARN(kAgentTarget, "backend error frame with a transient or unknown code: the connection carries on",
              {"code", error.code}, {"message", error.message.value_or("-")},
              {"known", reconnect::classify_error_code(error.code) != reconnect::ErrorCodeClass::Unknown});
    if (error.code == "rate_limited" && error.message && *error.message == "pairing codes") {
        std::lock_guard lock(agent.status->mutex);
        pairing::on_code_refused(agent.status->status.pairing, agent.timers->now());
    }
}

// What the PC holds of a session: a request waiting, a session live or
// being proven, an offer waiting for its key's write.
bool holds_session(const Agent& agent, const std::string& session) {
    return agent.pending_requests.contains(session) || agent.live_sessions.map.contains(session) ||
           agent.proving_peers.contains(session) || agent.waiting_offers.contains(session) ||
           agent.waiting_sessions.contains(session);
}

// Whether the PC admitted the session and still holds its peer or the
// wait for its key's write.
bool admitted_here(const Agent& agent, const std::string& session) {
    return agent.live_sessions.map.contains(session) || agent.proving_peers.contains(session) ||
           agent.waiting_offers.contains(session);
}

// A message for a session this PC never admitted and holds nothing of (a
// request it refused or ended before admission, its end forwarded by the
// backend, a late candidate): the PC's own end went out already, so it is
// not read, and only counted in the log's summary of requests not
// admitted; its line in stays at trace. However late it comes: a page that
// holds its ends back past any memory of the refusal still writes no line
// per request. An offer is read unless its refusal is remembered: one that
// names no request is answered.
bool counted_as_never_admitted(Agent& agent, const ServerToAgent& message) {
    const auto session = message.session();
    if (!session) return false;
    const std::string id(*session);
    if (message.is<ServerToAgent::SessionRequest>()) {
        agent.refused_requests.forget(id);
        agent.admitted_sessions.forget(id);
        return false;
    }
    const base::Instant now = agent.timers->now();
    const bool counted = message.is<ServerToAgent::Sdp>()
                             ? agent.refused_requests.holds(id, now)
                             : !holds_session(agent, id) && !agent.admitted_sessions.holds(id, now);
    if (!counted) return false;
    sig::log_signaling_message("in", message.kind(), session, true);
    if (agent.session_log) {
        agent.session_log->session_log_late(agent.refused_requests.person_of(id, now), message.kind());
    }
    return true;
}

// Who asked for a request the PC still waits on; none once it is gone.
std::optional<std::int64_t> asker_of(const Agent& agent, const std::string& session) {
    const auto pending = agent.pending_requests.find(session);
    if (pending == agent.pending_requests.end()) return std::nullopt;
    return pending->second.telegram_user_id;
}

// After a message: a request or a first offer that left nothing held was
// refused, and a request its viewer ended is over; a later offer for
// either is only counted, with `telegram_user_id` who asked.
void note_if_refused(Agent& agent, const std::string& session, std::optional<std::int64_t> telegram_user_id) {
    if (holds_session(agent, session)) return;
    agent.refused_requests.note(session, agent.timers->now(), telegram_user_id);
}

// After a first offer: the session is admitted, or refused.
void note_first_offer(Agent& agent, const std::string& session, std::optional<std::int64_t> telegram_user_id) {
    if (admitted_here(agent, session)) {
        agent.admitted_sessions.note(session, agent.timers->now());
        return;
    }
    note_if_refused(agent, session, telegram_user_id);
}

}  // namespace

void on_remote_candidate(Agent& agent, const std::string& session, sig::IceCandidate candidate) {
    // Neither held nor forwarded: what no browser sends is not read.
    if (auto over = transport::webrtc::oversized_candidate(candidate.candidate)) {
        HLOG_INFO(kAgentTarget, "remote candidate refused unread: " + *over, {"session", session});
        return;
    }
    if (auto live = agent.live_sessions.map.find(session); live != agent.live_sessions.map.end()) {
        if (live->second.signals) {
            (void)transport::webrtc::forward_viewer_signal(*live->second.signals, session,
                                                           transport::webrtc::ViewerSignal{std::move(candidate)});
        }
        return;
    }
    if (auto proving = agent.proving_peers.find(session); proving != agent.proving_peers.end()) {
        if (proving->second.signals) {
            (void)transport::webrtc::forward_viewer_signal(*proving->second.signals, session,
                                                           transport::webrtc::ViewerSignal{std::move(candidate)});
        }
        return;
    }
    if (agent.waiting_offers.contains(session)) {
        auto& held = agent.waiting_candidates[session];
        if (held.kept.size() < kHeldCandidatesCap) {
            held.kept.push_back(std::move(candidate));
            HLOG_TRACE(kAgentTarget, "remote candidate kept: the session's offer waits for its key's write",
                       {"session", session}, {"kept", held.kept.size()});
            return;
        }
        if (held.dropped_over_cap++ == 0) {
            HLOG_WARN(kAgentTarget, "remote candidates dropped: too many while the offer waits for its key's write",
                      {"session", session}, {"max", kHeldCandidatesCap});
        }
        return;
    }
    if (agent.pending_requests.contains(session)) {
        HLOG_WARN(kAgentTarget,
                  "remote candidate dropped: it came before the session's offer, which the viewer and the backend "
                  "always send first",
                  {"session", session}, {"candidate", candidate.candidate});
        return;
    }
    HLOG_DEBUG(kAgentTarget,
               fmt::format("ICE for unknown session {}: not running (it ended, or its setup failed)", session));
}

rt::Awaitable<void> dispatch_server_message(Agent& agent, const Outbox& outbox, ServerToAgent message) {
    if (counted_as_never_admitted(agent, message)) co_return;
    // A session request's line comes once its lines are the request's own.
    if (!message.is<ServerToAgent::SessionRequest>()) {
        sig::log_signaling_message("in", message.kind(), message.session());
    }
    if (auto* request = std::get_if<ServerToAgent::SessionRequest>(&message.v)) {
        const std::string session = request->session_id;
        const std::int64_t person = request->telegram_user_id;
        on_session_request(agent, outbox, std::move(*request));
        note_if_refused(agent, session, person);
    } else if (auto* sdp = std::get_if<ServerToAgent::Sdp>(&message.v)) {
        const std::string session = sdp->session_id;
        const bool admitted = agent.live_sessions.map.contains(session) || agent.proving_peers.contains(session);
        const auto person = asker_of(agent, session);
        co_await on_offer(agent, outbox, std::move(*sdp));
        if (!admitted) note_first_offer(agent, session, person);
    } else if (auto* ice = std::get_if<ServerToAgent::Ice>(&message.v)) {
        on_remote_candidate(agent, ice->session_id, std::move(ice->candidate));
    } else if (const auto* end = std::get_if<ServerToAgent::SessionEnd>(&message.v)) {
        const auto person = asker_of(agent, end->session_id);
        on_backend_session_end(agent, outbox, *end);
        if (person) note_if_refused(agent, end->session_id, person);
    } else if (const auto* error = std::get_if<ServerToAgent::Error>(&message.v)) {
        on_transient_error(agent, *error);
    } else if (message.is<ServerToAgent::Ping>()) {
        HLOG_DEBUG(kAgentTarget,
                   "a ping reached the orchestrator, though the pump answers pings itself: not answered twice");
    } else if (message.is<ServerToAgent::Challenge>() || message.is<ServerToAgent::AgentReady>()) {
        HLOG_DEBUG(kAgentTarget, "handshake message after the handshake; ignored", {"kind", message.kind()});
    } else if (auto* code = std::get_if<ServerToAgent::PairingCode>(&message.v)) {
        on_pairing_code(agent, std::move(*code));
    } else if (auto* pair = std::get_if<ServerToAgent::PairRequest>(&message.v)) {
        on_pair_request(agent, outbox, std::move(*pair));
    } else if (const auto* cancelled = std::get_if<ServerToAgent::PairCancelled>(&message.v)) {
        on_pair_cancelled(agent, *cancelled);
    } else if (auto* added = std::get_if<ServerToAgent::BindingAdded>(&message.v)) {
        co_await on_binding_added(agent, outbox, std::move(*added));
    } else if (const auto* removed = std::get_if<ServerToAgent::BindingRemoved>(&message.v)) {
        on_binding_removed(agent, outbox, *removed);
    } else if (const auto* owner = std::get_if<ServerToAgent::OwnerChanged>(&message.v)) {
        on_owner_changed(agent, outbox, *owner);
    } else if (const auto* request = std::get_if<ServerToAgent::OwnerRequestState>(&message.v)) {
        on_owner_request_state(agent, *request);
    } else if (const auto* join = std::get_if<ServerToAgent::PartyJoin>(&message.v)) {
        on_party_join(agent, outbox, *join);
    } else if (const auto* leave = std::get_if<ServerToAgent::PartyLeave>(&message.v)) {
        on_party_leave(agent, outbox, *leave);
    }
}

}  // namespace halvern::core::agent
