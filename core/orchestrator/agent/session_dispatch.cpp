// The session messages' roads: a session request checked and kept until
// its viewer's first offer; the first offer decided by the admission and
// handed to the session driver, or held while its key is written; a later
// offer of a live session handed to its peer.

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "core/admission/viewer_keys/viewer_key.hpp"
#include "core/orchestrator/agent/access_journal.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/device_keys.hpp"
#include "core/orchestrator/agent/dispatch.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/orchestrator/agent/loop_turn.hpp"
#include "core/orchestrator/agent/refusal_journal.hpp"
#include "core/orchestrator/agent/sessions.hpp"
#include "core/orchestrator/relay/relay.hpp"
#include "core/state/agent_text/checks.hpp"
#include "transport/signaling/message_log.hpp"

namespace halvern::core::agent {

namespace rt = base::rt;
namespace sig = transport::signaling;
using sig::ServerToAgent;

namespace {

void send_plain_end(const Outbox& outbox, const std::string& session, std::string_view reason, bool unlogged = false) {
    AgentToServer end{AgentToServer::SessionEnd{session, std::string(reason), std::nullopt}};
    end.unlogged = unlogged;
    (void)relay::send_or_hold(outbox, std::move(end));
}

// Under the status lock: the person's binding, if they are bound now.
std::optional<BoundPerson> binding_of(Agent& agent, std::int64_t telegram_user_id) {
    std::lock_guard lock(agent.status->mutex);
    for (const auto& person : agent.status->status.bound) {
        if (person.telegram_user_id == telegram_user_id) return person;
    }
    return std::nullopt;
}

bool paused_now(Agent& agent) {
    std::lock_guard lock(agent.status->mutex);
    return agent.status->status.paused;
}

// The binding checks apply only where a key list keeps the PC open to
// people the list knows (observe mode); strict mode and no list skip them.
bool observe_list(Agent& agent) {
    return agent.key_store && agent.key_store->loaded() && mode_in_force(agent.key_store) == AdmissionMode::Observe;
}

// The lines it writes name the request, so that they are the request's own
// as its refusal's is: a page asks a paused PC again every few seconds, and
// what it never got admitted for is only counted in the log's summary.
void journal_pause_attempt(Agent& agent, const ServerToAgent::SessionRequest& request) {
    if (!agent.journal) return;
    auto person = binding_of(agent, request.telegram_user_id);
    if (!person) {
        HLOG_DEBUG(kAgentTarget, "connection journal: an attempt on pause by someone not bound now; not journaled",
                   {"session", request.session_id}, {"telegram_user_id", request.telegram_user_id});
        return;
    }
    if (!agent.pause_book.insert(request.telegram_user_id).second) {
        HLOG_DEBUG(kAgentTarget,
                   "connection journal: this person's attempt on pause is already in the journal for this pause; not "
                   "again",
                   {"session", request.session_id}, {"telegram_user_id", request.telegram_user_id});
        return;
    }
    journal_key_event(agent, journal::EntryKind::Paused, request.telegram_user_id, person->first_name,
                      request.username);
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ',';
        out += item;
    }
    return out;
}

std::uint64_t agent_age_ms(const Agent& agent) {
    return base::whole_ms(agent.timers->now() - agent.started);
}

// The device a request names, as the PC sees it: a key of its list that is
// the asking person's, a key id it does not know, or none named.
AskingDevice asking_device(Agent& agent, const ServerToAgent::SessionRequest& request) {
    const std::optional<std::string> id = NonceAskers::device_of(request.key_id);
    if (!id) return {};
    if (agent.key_store && agent.key_store->loaded()) {
        if (auto key = viewer_keys::parse_key_b64(*id)) {
            auto record = agent.key_store->active_record(*key);
            if (record && record->telegram_user_id == request.telegram_user_id) {
                return AskingDevice{AskingDevice::Kind::Known, *id};
            }
        }
    }
    return AskingDevice{AskingDevice::Kind::Unknown, {}};
}

std::optional<base::json::Value> proof_of(const ServerToAgent::Sdp& sdp) {
    if (!sdp.proof) return std::nullopt;
    return sdp.proof->value;
}

void warn_reoffer_refused(const Agent& agent, const std::string& session, bool live, const Verdict& verdict) {
    HLOG_WARN(kAgentTarget, "re-offer refused: the session ends", {"session", session}, {"live", live},
              {"waiting", agent.waiting_offers.contains(session)}, {"reason", verdict.code},
              {"detail", verdict.detail.value_or("-")});
}

void on_live_reoffer(Agent& agent, const Outbox& outbox, ServerToAgent::Sdp sdp) {
    const std::string& session = sdp.session_id;
    // Refused as the peer refuses a re-offer it cannot read, before anything
    // reads this one.
    if (auto over = transport::webrtc::oversized_offer(sdp.sdp)) {
        HLOG_WARN(kAgentTarget,
                  fmt::format("session {}: re-offer refused unread ({}); ending the session, since the viewer is "
                              "waiting for an answer that cannot come",
                              session, *over),
                  {"bytes", static_cast<std::uint64_t>(sdp.sdp.size())});
        end_session(agent, session, true, "ice_restart_failed", std::nullopt, outbox);
        return;
    }
    if (agent.admission) {
        if (auto refused = agent.admission->decide_reoffer(session, sdp.sdp, proof_of(sdp))) {
            warn_reoffer_refused(agent, session, true, *refused);
            // Ending the session also has the admission forget it.
            end_session(agent, session, true, refused->code, refused->detail, outbox);
            return;
        }
    }
    HLOG_INFO(kAgentTarget,
              fmt::format("offer for live session {}: the viewer is renegotiating (an ICE restart); handing it to the "
                          "peer",
                          session),
              {"bytes", static_cast<std::uint64_t>(sdp.sdp.size())});
    auto& live = agent.live_sessions.map.at(session);
    std::optional<std::string_view> refused;
    if (live.signals) {
        refused = transport::webrtc::forward_viewer_signal(*live.signals, session,
                                                           transport::webrtc::ViewerSignal{
                                                               transport::webrtc::ViewerSignal::Offer{std::move(sdp.sdp)}});
    } else {
        refused = transport::webrtc::kPeerEnded;
    }
    if (!refused) return;
    HLOG_WARN(kAgentTarget,
              fmt::format("session {}: the peer cannot take the re-offer ({}); ending the session", session, *refused));
    end_session(agent, session, true, "ice_restart_failed", std::nullopt, outbox);
}

}  // namespace

void on_session_request(Agent& agent, const Outbox& outbox, ServerToAgent::SessionRequest request) {
    const std::string& session = request.session_id;
    const AskingDevice device = asking_device(agent, request);
    const std::optional<BoundPerson> person = binding_of(agent, request.telegram_user_id);
    PendingRequest pending;
    pending.telegram_user_id = request.telegram_user_id;
    pending.device_share = device.share_name();
    pending.owner = person && person->role == Role::Owner;
    // What a request holds before its offer is bounded: past the bound it
    // is refused before anything is made or written for it, and counted in
    // the log's summary of requests not admitted.
    if (auto passed = waiting_bound_passed(agent, pending)) {
        HLOG_TRACE(kAgentTarget, "session request refused: as many requests wait for their offer as the PC holds; busy",
                   {"session", session}, {"telegram_user_id", request.telegram_user_id}, {"bound", *passed});
        if (agent.session_log) agent.session_log->session_log_refused(request.telegram_user_id, "busy");
        send_plain_end(outbox, session, "busy", true);
        return;
    }
    // The request's lines are its own from here: held until its start is
    // admitted, then in its file; dropped into the summary if it never is.
    if (agent.session_log) agent.session_log->session_log_accepted(session, request.telegram_user_id);
    sig::log_signaling_message("in", "session_request", session);
    // 1. The binding check comes before the kill switch.
    if (observe_list(agent) && !binding_of(agent, request.telegram_user_id)) {
        HLOG_WARN(kAgentTarget, fmt::format("session_request {} from unbound user {}: ignoring", session,
                                      request.telegram_user_id));
        if (agent.session_log) agent.session_log->session_log_ended(session, "unbound");
        send_plain_end(outbox, session, "unbound");
        return;
    }
    // A paused PC takes no session.
    if (paused_now(agent)) {
        HLOG_INFO(kAgentTarget,
                  "session request refused: connections are paused on this PC (kill switch) until the owner resumes",
                  {"session", session}, {"telegram_user_id", request.telegram_user_id}, {"reason", "paused_on_pc"});
        journal_pause_attempt(agent, request);
        emit_agent_event(agent, OrchestratorEvent{OrchestratorEvent::SessionEnded{session, "paused_on_pc"}});
        send_plain_end(outbox, session, "paused_on_pc");
        return;
    }
    HLOG_INFO(kAgentTarget, fmt::format("session_request {} from user {}", session, request.telegram_user_id));
    quality::SessionPolicy policy = quality::load_quality_profile(session, request.quality_profile);
    auto stun = agent_text::ice_server_urls(request.turn.urls);
    HLOG_DEBUG(kAgentTarget, "session request accepted; waiting for the viewer's offer", {"session", session},
               {"ice_urls", joined(request.turn.urls)}, {"stun_servers", joined(stun)},
               {"pending", static_cast<std::uint64_t>(agent.pending_requests.size() + 1)});
    const Role role = pending.owner ? Role::Owner : Role::Guest;
    const std::optional<std::string> display_name = person ? person->first_name : std::nullopt;
    if (agent.admission) {
        auto note = agent.admission->session_requested(session, request.telegram_user_id, display_name, role,
                                                       request.username, request.nonce_pc);
        if (note.known) return;
        // Requests that took a nonce or found none count against their
        // device and person; one who keeps asking makes no more batches for
        // the rest, and ids the PC does not know share one small share.
        if (request.nonce_pc || note.want_batch) {
            const NonceAskers::Asked asked =
                agent.nonce_askers.ask(request.telegram_user_id, device, agent.timers->now());
            const bool named = device.kind != AskingDevice::Kind::Unnamed;
            if (note.want_batch && asked.refill) {
                refill_nonces(agent, outbox);
            } else if (note.want_batch && named && asked.device_past_share) {
                HLOG_DEBUG(kAgentTarget,
                           "device keys: a device past its share of nonces; its request asks for no refill (the "
                           "person's other devices keep theirs)",
                           {"session", session}, {"telegram_user_id", request.telegram_user_id},
                           {"key_id", device.kind == AskingDevice::Kind::Known ? device.key_id : std::string("unknown")},
                           {"in_window", static_cast<std::uint64_t>(asked.device_in_window)},
                           {"share", static_cast<std::uint64_t>(
                                         device.kind == AskingDevice::Kind::Known ? kDeviceShare : kUnknownShare)},
                           {"window_s", std::uint64_t{10}});
            } else if (note.want_batch) {
                HLOG_DEBUG(kAgentTarget,
                           "device keys: a person past their share of nonces; their request asks for no refill",
                           {"session", session}, {"telegram_user_id", request.telegram_user_id},
                           {"in_window", static_cast<std::uint64_t>(named ? asked.in_window : asked.device_in_window)},
                           {"share", static_cast<std::uint64_t>(named ? kAskerShare : kDeviceShare)},
                           {"window_s", std::uint64_t{10}});
            }
        }
    }
    pending.name = request.username.value_or("");
    pending.arrived = agent.timers->now();
    pending.stun_servers = std::move(stun);
    pending.quality = std::move(policy);
    agent.pending_requests.insert_or_assign(session, std::move(pending));
}

rt::Awaitable<void> on_offer(Agent& agent, const Outbox& outbox, ServerToAgent::Sdp sdp) {
    // Only offers.
    if (sdp.sdp_type != sig::SdpType::Offer) {
        HLOG_DEBUG(kAgentTarget, "ignoring non-offer sdp (Answer)", {"session", sdp.session_id});
        co_return;
    }
    const std::string session = sdp.session_id;
    // An offer of a live session renegotiates it.
    if (agent.live_sessions.map.contains(session)) {
        on_live_reoffer(agent, outbox, std::move(sdp));
        co_return;
    }
    // A repeat of a first offer already answered, whose peer is still
    // proving itself: the peer has the offer it answered.
    if (agent.proving_peers.contains(session)) {
        HLOG_DEBUG(kAgentTarget, "offer for a session whose peer is still being proven: dropped as a repeat",
                   {"session", session}, {"bytes", static_cast<std::uint64_t>(sdp.sdp.size())});
        co_return;
    }
    const std::optional<std::string> oversized = transport::webrtc::oversized_offer(sdp.sdp);
    // 3. A repeat while the first offer waits for its key's write.
    if (agent.waiting_offers.contains(session) && oversized) {
        HLOG_DEBUG(kAgentTarget, "device keys: a repeated first offer past any browser's size while the first waits; "
                                 "dropped unread",
                   {"session", session}, {"why", *oversized});
        co_return;
    }
    if (agent.waiting_offers.contains(session)) {
        std::optional<Verdict> refused;
        if (agent.admission) refused = agent.admission->decide_reoffer(session, sdp.sdp, proof_of(sdp));
        if (refused) {
            warn_reoffer_refused(agent, session, false, *refused);
            refuse_session(agent, session, *refused, outbox);
            co_return;
        }
        HLOG_DEBUG(kAgentTarget, "device keys: a repeated first offer while the first waits for its key's write; dropped as a "
                           "duplicate",
                   {"session", session}, {"waiting", true});
        co_return;
    }
    // A first offer needs its session request.
    auto pending = agent.pending_requests.find(session);
    if (pending == agent.pending_requests.end()) {
        HLOG_WARN(kAgentTarget, fmt::format("offer for {} without a session_request: ignoring", session));
        send_plain_end(outbox, session, "no_session_request");
        co_return;
    }
    // It waits for its offer no more.
    pending->second.offered = true;
    // An offer no browser could send is refused before the admission or
    // the peer reads it, as the peer set-up refuses one it cannot read.
    if (oversized) {
        HLOG_WARN(kAgentTarget, "failed to create peer: offer refused unread: " + *oversized, {"session", session},
                  {"bytes", static_cast<std::uint64_t>(sdp.sdp.size())});
        agent.pending_requests.erase(pending);
        tell_admission_ended(agent, session);
        emit_agent_event(agent, OrchestratorEvent{OrchestratorEvent::SessionEnded{session, "peer_error"}});
        send_plain_end(outbox, session, "peer_error");
        co_return;
    }
    const std::int64_t user = pending->second.telegram_user_id;
    const bool bound = binding_of(agent, user).has_value();
    if (observe_list(agent) && !bound) {
        HLOG_WARN(kAgentTarget, fmt::format("offer for {} from user {} no longer bound: ignoring", session, user));
        agent.pending_requests.erase(pending);
        send_plain_end(outbox, session, "unbound");
        tell_admission_ended(agent, session);
        co_return;
    }
    if (paused_now(agent)) {
        HLOG_INFO(kAgentTarget, "offer for a request refused: connections are paused on this PC", {"session", session},
                  {"reason", "paused_on_pc"});
        agent.pending_requests.erase(pending);
        emit_agent_event(agent, OrchestratorEvent{OrchestratorEvent::SessionEnded{session, "paused_on_pc"}});
        send_plain_end(outbox, session, "paused_on_pc");
        tell_admission_ended(agent, session);
        co_return;
    }
    if (!agent.admission) {
        // No admission here: nothing can vouch for the offer.
        HLOG_WARN(kAgentTarget, "offer with no admission installed in this agent: refused", {"session", session});
        refuse_session(agent, session, Verdict{"internal_error", std::nullopt}, outbox);
        co_return;
    }
    auto decision = agent.admission->decide_first_offer(session, sdp.sdp, proof_of(sdp), bound, agent_age_ms(agent));
    if (decision.staged_ticket) agent.admission->queue_admission_change(*decision.staged_ticket);
    if (decision.identity_warning) {
        HLOG_WARN(kAgentTarget, "device keys: the offer's identity", {"session", session}, {"warn", *decision.identity_warning});
    }
    for (const auto& event : decision.events) journal_admission_event(agent, event);
    for (const auto& attempt : decision.attempts) {
        journal_other_attempt(agent, OtherAttempt{attempt.key, attempt.reason, attempt.telegram_user_id});
    }
    switch (decision.outcome) {
        case FirstOfferDecision::Outcome::Admit: {
            agent.admission_records.insert_or_assign(session, std::move(decision.setup));
            adopt_key_identity(agent, session);
            if (!agent.driver) {
                HLOG_WARN(kAgentTarget, "admitted offer with no session driver installed in this agent: not started",
                          {"session", session});
                co_return;
            }
            co_await agent.driver->answer_offer(agent, session, std::move(sdp.sdp));
            co_return;
        }
        case FirstOfferDecision::Outcome::Refuse:
            journal_refusal(agent, session, decision.verdict, decision.proof_key);
            refuse_session(agent, session, decision.verdict, outbox);
            co_return;
        case FirstOfferDecision::Outcome::AfterWrite:
            HLOG_DEBUG(kAgentTarget, "device keys: the offer waits for its key's write (at most 2 s)",
                       {"session", session});
            agent.admission_records.insert_or_assign(session, std::move(decision.setup));
            agent.waiting_sessions.insert(session);
            agent.waiting_offers.insert_or_assign(session, std::move(sdp.sdp));
            co_return;
    }
}

}  // namespace halvern::core::agent
