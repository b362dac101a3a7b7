#include "core/orchestrator/agent/device_keys.hpp"

#include <fmt/core.h>

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/log_targets.hpp"

namespace halvern::core::agent {

namespace {

using transport::signaling::wire_text;

bool list_readable(DeviceKeyStore* store) { return store && store->loaded() && !store->damaged(); }

std::uint64_t book_ms(const Agent& agent) {
    return base::whole_ms(agent.timers->now() - agent.started);
}

}  // namespace

AdmissionMode mode_in_force(DeviceKeyStore* store) {
    if (!store || !store->loaded()) return AdmissionMode::Strict;
    if (store->damaged()) return store->mode_file();
    return store->trusted_devices_mode() ? AdmissionMode::Strict : AdmissionMode::Observe;
}

void key_connection_ready(Agent& agent, bool nonce_pool, bool grant_token, bool party) {
    agent.keys = KeyConnection{};
    agent.keys.nonce_pool = nonce_pool;
    agent.keys.takes_grant_token = grant_token;
    agent.keys.takes_party_messages = party;
}

void key_connection_ended(Agent& agent) { agent.keys = KeyConnection{}; }

void send_key_mode(Agent& agent, const Outbox& outbox, bool force, std::string_view why) {
    if (!agent.keys.nonce_pool) {
        HLOG_DEBUG(kAgentTarget, "device keys: no nonce pool on this connection; no key_mode sent", {"why", why});
        return;
    }
    const AdmissionMode mode = mode_in_force(agent.key_store);
    const auto was = agent.keys.last_key_mode;
    if (!force && was == mode) {
        HLOG_DEBUG(kAgentTarget, "device keys: key_mode unchanged on this connection; not sent", {"why", why},
                   {"strict", mode == AdmissionMode::Strict});
        return;
    }
    bool sent = relay::send_or_hold(outbox, AgentToServer{AgentToServer::KeyMode{mode}});
    HLOG_DEBUG(kAgentTarget, "device keys: key_mode sent", {"why", why}, {"mode", wire_text(mode)},
               {"was", was ? std::string(wire_text(*was)) : std::string("none")}, {"sent", sent});
    if (sent) agent.keys.last_key_mode = mode;
}

void send_grant_token(Agent& agent, const Outbox& outbox, std::string_view why) {
    KeyConnection& k = agent.keys;
    if (!k.takes_grant_token) return;
    if (!list_readable(agent.key_store)) {
        if (!k.last_grant_token) {
            HLOG_DEBUG(kAgentTarget, "device keys: no grant_token sent: no list here, or it is damaged", {"why", why});
        }
        return;
    }
    const auto token = agent.key_store->grant_token();
    const bool first = !k.last_grant_token.has_value();
    if (!first) {
        const auto& last = *k.last_grant_token;
        if (last && token && *last == *token) return;
        if (!last && !token) return;
    }
    std::string text = token ? base::base64url_encode(std::span<const std::uint8_t>(*token)) : std::string();
    bool sent = relay::send_or_hold(outbox, AgentToServer{AgentToServer::GrantToken{std::move(text)}});
    HLOG_INFO(kAgentTarget, "device keys: grant_token sent (the file's; its value is never logged)", {"why", why},
              {"first", first}, {"none_yet", !token.has_value()}, {"sent", sent});
    if (sent) k.last_grant_token = token;
}

void send_party_state(Agent& agent, const Outbox& outbox, std::string_view why) {
    KeyConnection& k = agent.keys;
    if (!k.takes_party_messages) return;
    if (!list_readable(agent.key_store)) {
        HLOG_DEBUG("halvern_core::agent",
                   "party: no party_state sent: no list here, or it is damaged (a delegation that vanished would "
                   "read as the PC leaving)",
                   {"why", why});
        return;
    }
    auto pairs = agent.key_store->delegations();
    auto same = [](const transport::signaling::PartyEntry& a, const transport::signaling::PartyEntry& b) {
        return a.party_id == b.party_id && a.leader == b.leader;
    };
    if (k.last_party_state && std::equal(k.last_party_state->begin(), k.last_party_state->end(), pairs.begin(),
                                         pairs.end(), same)) {
        return;
    }
    const bool first = !k.last_party_state.has_value();
    const auto count = static_cast<std::uint64_t>(pairs.size());
    bool sent = relay::send_or_hold(outbox, AgentToServer{AgentToServer::PartyState{pairs}});
    HLOG_INFO(kAgentTarget, "party: party_state sent (the file's delegations)", {"why", why}, {"parties", count},
              {"first", first}, {"sent", sent});
    if (sent) k.last_party_state = std::move(pairs);
}

void send_nonce_batch(Agent& agent, const Outbox& outbox, std::string_view why) {
    agent.keys.refill_due_at.reset();
    if (!agent.keys.nonce_pool) {
        HLOG_DEBUG(kAgentTarget, "device keys: no nonce pool on this connection; no batch sent", {"why", why});
        return;
    }
    auto batch = agent.key_store ? agent.key_store->issue_batch(book_ms(agent)) : std::nullopt;
    if (!batch) {
        HLOG_WARN(kAgentTarget, "device keys: no nonce batch could be made; none sent", {"why", why});
        return;
    }
    agent.last_batch_at = agent.timers->now();
    HLOG_DEBUG(kAgentTarget, "device keys: a nonce batch sent", {"why", why}, {"batch", std::uint64_t{batch->batch}},
               {"nonces", static_cast<std::uint64_t>(batch->nonces.size())});
    relay::send_or_hold(outbox,
                        AgentToServer{AgentToServer::SessionNonces{batch->batch, std::move(batch->nonces)}});
}

void refill_nonces(Agent& agent, const Outbox& outbox) {
    const base::Instant now = agent.timers->now();
    if (!agent.last_batch_at || now >= *agent.last_batch_at + kRefillWindow) {
        send_nonce_batch(agent, outbox, "refill");
        return;
    }
    const base::Instant window_end = *agent.last_batch_at + kRefillWindow;
    if (!agent.keys.refill_due_at) {
        HLOG_DEBUG(kAgentTarget, "device keys: a refill asked within 2 s of the last batch; put off to the end of the window",
                   {"in_ms", base::whole_ms(window_end - now)});
        agent.keys.refill_due_at = window_end;
        return;
    }
    HLOG_TRACE(kAgentTarget, "device keys: a refill already put off for this window");
}

void answer_party(bool takes_party_messages, PartyAck ack, const Outbox& outbox) {
    const std::string_view op = wire_text(ack.op);
    const std::string_view result = wire_text(ack.result);
    if (!takes_party_messages) {
        HLOG_DEBUG(kAgentTarget, "party: answer not sent (this connection takes no party messages)",
                   {"party", ack.party_id}, {"op", op}, {"result", result});
        return;
    }
    std::string party = ack.party_id;
    bool sent = relay::send_or_hold(outbox, AgentToServer{AgentToServer::PartyAck{std::move(ack.party_id), ack.op,
                                                                                  ack.result}});
    HLOG_INFO(kAgentTarget, "party: party_ack sent", {"party", party}, {"op", op}, {"result", result}, {"sent", sent});
}

}  // namespace halvern::core::agent
