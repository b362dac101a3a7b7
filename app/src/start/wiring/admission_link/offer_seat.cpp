// The seat's side of a viewer's session: the request kept, the first offer
// decided on its proof against the key list, later offers checked against
// what the first one admitted. The decisions are the admission's own; the
// seat turns them into the orchestrator's records and keeps a staged key
// change until the orchestrator queues it.

#include "app/src/start/wiring/admission_link/agent_admission.hpp"
#include "core/admission/admission/admission.hpp"

namespace halvern::core::admission {

namespace {

agent::FirstOfferDecision::Outcome outcome_of(OfferDecision::Outcome o) {
    switch (o) {
        case OfferDecision::Outcome::Admit: return agent::FirstOfferDecision::Outcome::Admit;
        case OfferDecision::Outcome::AfterWrite: return agent::FirstOfferDecision::Outcome::AfterWrite;
        case OfferDecision::Outcome::Refuse: break;
    }
    return agent::FirstOfferDecision::Outcome::Refuse;
}

}  // namespace

agent::RequestNote AgentAdmission::session_requested(std::string_view session, std::int64_t telegram_user_id,
                                                     const std::optional<std::string>& display_name, agent::Role role,
                                                     const std::optional<std::string>& username,
                                                     const std::optional<std::string>& nonce_pc) {
    const SessionRequest request{std::string(session), telegram_user_id, display_name, username, nonce_pc,
                                 role_of(role)};
    const RequestAnswer answer = admission::session_requested(admission_, request, agent_now_());
    return agent::RequestNote{answer.repeated, answer.want_batch};
}

agent::FirstOfferDecision AgentAdmission::decide_first_offer(std::string_view session, std::string_view sdp,
                                                             const std::optional<base::json::Value>& proof, bool bound,
                                                             std::uint64_t /*age_ms*/) {
    agent::FirstOfferDecision out;
    if (trusted_.store == nullptr) {
        // No key list was opened at start: nobody can be admitted by key.
        out.verdict = Verdict{"key_list_damaged", std::nullopt};
        return out;
    }
    OfferDecision d = admission::decide_first_offer(
        admission_, *trusted_.store, FirstOffer{std::string(session), std::string(sdp), proof, bound}, agent_now_());
    out.outcome = outcome_of(d.outcome);
    out.verdict = std::move(d.verdict);
    out.setup.key_id = d.key_id;
    out.setup.verdict = out.verdict;
    out.setup.admit = d.ground;
    out.setup.mode = d.mode;
    out.setup.key_status = std::move(d.key_status);
    if (d.person) {
        out.setup.identity = KeyIdentity{d.person->telegram_user_id, d.person->first_name, d.person->username,
                                         static_cast<std::uint8_t>(d.person->role == vk::Role::Owner ? 0 : 1),
                                         d.person->keyed};
    }
    if (d.staged) {
        out.staged_ticket = d.staged->ticket;
        staged_.insert_or_assign(d.staged->ticket, std::move(d.staged->change));
    }
    out.identity_warning = std::move(d.note);
    out.events = std::move(d.events);
    if (d.attempt) {
        out.attempts.push_back(
            agent::LandingEffects::Attempt{d.attempt->key, d.attempt->refusal, d.attempt->telegram_user_id});
    }
    out.proof_key = d.key_id;
    return out;
}

std::optional<agent::Verdict> AgentAdmission::decide_reoffer(std::string_view session, std::string_view sdp,
                                                             const std::optional<base::json::Value>& proof) {
    return admission::decide_reoffer(admission_, session, sdp, proof).end;
}

}  // namespace halvern::core::admission
