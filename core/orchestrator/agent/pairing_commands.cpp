// The pairing panel's commands and the pair answers given on this PC.

#include <fmt/core.h>

#include "base/log/log.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/announce.hpp"
#include "core/orchestrator/agent/command.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/orchestrator/agent/loop_turn.hpp"
#include "core/orchestrator/agent/pair_window.hpp"
#include "core/orchestrator/agent/session_events.hpp"
#include "core/orchestrator/owner_request/owner_request.hpp"
#include "core/orchestrator/pairing/code_panel.hpp"
#include "core/orchestrator/relay/relay.hpp"

namespace halvern::core::agent {

namespace {

using pairing::PanelState;

// What the prompt on screen knew of the request the press answered.
struct PromptKnew {
    // These three are filled only from a prompt that still shows the request; when the request
    // survives just as the kept one they stay empty, and the caller then remembers no answer for a
    // person.
    std::optional<std::int64_t> person;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
    std::optional<bool> asked;  // none: the prompt no longer shows the request
};

// Copies everything out under one hold of the status mutex, so the answer is built from a single
// moment even if the prompt changes afterwards. Neither prompt nor kept request matching the id
// yields an empty result.
PromptKnew read_prompt(Agent& agent, std::string_view request_id) {
    PromptKnew knew;
    std::lock_guard lock(agent.status->mutex);
    const auto& pairing = agent.status->status.pairing;
    if (pairing.prompt && pairing.prompt->request_id == request_id) {
        knew.person = pairing.prompt->telegram_user_id;
        knew.first_name = pairing.prompt->first_name;
        knew.username = pairing.prompt->username;
        knew.asked = pairing.prompt->line.reading.ask_role;
    } else if (pairing.kept && pairing.kept->request_id == request_id) {
        // The role question counts as asked only when the server said the PC has no owner: false
        // gives true, while true and an unknown has_owner both give false. None is left for a
        // request held in neither place.
        knew.asked = pairing.kept->has_owner.has_value() && !*pairing.kept->has_owner;
    }
    return knew;
}

void take_prompt_off(Agent& agent, std::string_view request_id) {
    bool taken = false;
    {
        std::lock_guard lock(agent.status->mutex);
        auto& prompt = agent.status->status.pairing.prompt;
        if (prompt && prompt->request_id == request_id) {
            prompt.reset();
            taken = true;
        }
    }
    if (!taken) {
        HLOG_DEBUG(kAgentTarget, "answered a pairing request that is no longer pending", {"request_id", request_id});
    }
}

}  // namespace

// Flips the panel state under the status mutex, then logs, tells the admission and sends with the
// mutex released. The reply is handled by on_pairing_code, which shows a code only while the panel
// is still Open.
void request_pairing(Agent& agent, const Outbox& outbox) {
    PanelState was;
    bool connected = false;
    bool had_code = false;
    std::optional<std::uint32_t> superseded;
    {
        std::lock_guard lock(agent.status->mutex);
        auto& status = agent.status->status;
        auto& pairing = status.pairing;
        was = pairing.panel;
        pairing.panel = PanelState::Open;
        pairing.label.reset();
        connected = status.connected;
        had_code = pairing.code.has_value();
        // The count has to be read before the reset below, which drops the pending retry because
        // this request takes its place.
        if (pairing.retry) superseded = pairing.retry->refusals;
        pairing.retry.reset();
        // A panel already open keeps counting the backend's refusals; any
        // other starts again.
        if (was != PanelState::Open) pairing.retry_refusals = 0;
    }
    if (superseded) {
        HLOG_DEBUG(kPairingTarget, "pairing code retry superseded: the panel asks now", {"refusals", *superseded});
    }
    HLOG_INFO(kPairingTarget,
              fmt::format("owner opened the pairing panel: {}",
                          connected ? "asking the backend for a code"
                                    : "signaling is down; the code is asked for on the next connection"),
              {"was", pairing::panel_state_name(was)}, {"connected", connected}, {"had_code", had_code});
    if (agent.admission != nullptr) agent.admission->set_pairing_panel_open(true, "«Привязать»");
    // Nothing is sent or held while signaling is down; the Open state set above is what records
    // that a code is wanted.
    if (connected) relay::send_or_hold(outbox, AgentToServer{AgentToServer::RequestPairing{}});
}

// Takes back code, label and pending retry in one locked step, so no reader of the status sees a
// closed panel that still carries a code.
void cancel_pairing(Agent& agent, const Outbox& outbox) {
    PanelState was;
    bool had_code = false;
    bool connected = false;
    bool retry_pending = false;
    {
        std::lock_guard lock(agent.status->mutex);
        auto& status = agent.status->status;
        auto& pairing = status.pairing;
        was = pairing.panel;
        pairing.panel = PanelState::Closed;
        pairing.label.reset();
        had_code = pairing.code.has_value();
        pairing.code.reset();
        retry_pending = pairing.retry.has_value();
        pairing.retry.reset();
        pairing.retry_refusals = 0;
        connected = status.connected;
    }
    HLOG_INFO(kPairingTarget,
              fmt::format("owner closed the pairing panel: the code is revoked{}",
                          retry_pending ? "; the refused code is not asked for again" : ""),
              {"was", pairing::panel_state_name(was)}, {"had_code", had_code}, {"connected", connected},
              {"retry_pending", retry_pending});
    if (agent.admission != nullptr) agent.admission->set_pairing_panel_open(false, "the panel closed");
    // Goes through send_or_hold whatever connected says, unlike the request for a code, because a
    // code issued earlier has to be withdrawn on the server too.
    relay::send_or_hold(outbox, AgentToServer{AgentToServer::PairingCancel{}});
}

// Runs through its checks in order, and a failed check returns before anything is sent or
// remembered for the person. Past them, a decline and an allow without a staged key write go out
// at once; an allow with one is parked in held until that write is settled.
void respond_to_pair(Agent& agent, const Outbox& outbox, AgentCommand::RespondToPair answer) {
    const std::string& id = answer.request_id;
    // 1. A kept request whose link is down cannot be answered now.
    std::optional<pairing::KeptLink> down;
    {
        std::lock_guard lock(agent.status->mutex);
        const auto& kept = agent.status->status.pairing.kept;
        // Blocks just the case where the kept request is this one and its link is not Live; with
        // no kept request, or one under another id, the answer goes on to the next check.
        if (kept && kept->request_id == id && kept->link != pairing::KeptLink::Live) down = kept->link;
    }
    if (down) {
        record_answer_outcome(agent, id, AnswerOutcome::of(AnswerKind::LinkDown));
        HLOG_INFO(kAgentTarget,
                  "answer to a pairing request while its link is down: not sent; the request stays, answerable once "
                  "the backend re-sends it",
                  {"request_id", id}, {"accept", answer.accept}, {"link", pairing::kept_link_state_name(*down)});
        return;
    }
    // 2. Still waiting?
    if (agent.admission == nullptr || !agent.admission->answer_pair_request(id)) {
        // A missing admission ends here too, which is why the code further down uses
        // agent.admission without a null check.
        answer_not_waiting(agent, id, answer.accept, "the guard");
        return;
    }
    // 3. An allow is answered only for the showing it was pressed on.
    if (answer.accept && answer.shown) {
        // Zero stands for a prompt that is gone or shows another id. A press made for ticket 7
        // then compares 0 with 7 and is refused, as it is when the same id is back under ticket 8.
        std::uint64_t on_screen = 0;
        {
            std::lock_guard lock(agent.status->mutex);
            const auto& prompt = agent.status->status.pairing.prompt;
            if (prompt && prompt->request_id == id) on_screen = prompt->ticket;
        }
        if (on_screen != *answer.shown) {
            HLOG_INFO(kAgentTarget,
                      "pairing request: «Разрешить» was given for another request on screen under this id; nothing "
                      "sent, the request still waits",
                      {"request_id", id}, {"pressed_for", *answer.shown}, {"on_screen", on_screen});
            record_answer_outcome(agent, id, AnswerOutcome::of(AnswerKind::SecondStepRequired));
            return;
        }
    }
    HLOG_INFO(kAgentTarget, fmt::format("pairing request {} {}", id, answer.accept ? "approved" : "declined"));
    std::optional<std::string> name;
    if (answer.accept) name = device_name_for_backend(*agent.settings, "pair_response");
    // Taken before take_prompt_off, because the person's id, names and the role question are lost
    // from the prompt once it is cleared.
    const PromptKnew knew = read_prompt(agent, id);

    AgentToServer::PairResponse response{id, false, std::nullopt, std::nullopt, std::nullopt};
    AllowPairRecord allowed;
    if (!answer.accept) {
        agent.admission->pairing_request_ended(id);
    } else {
        // The allow, with the role it gives.
        const Role role = pair_role_to_send(id, answer.role, knew.asked);
        // The admission decides and reports through flags that are tested one after another:
        // refused, second_step_required, role_refused. Each of them returns with no response sent.
        allowed = agent.admission->allow_pair_request(id, knew.person, role, non_owner_connected(agent),
                                                      answer.second_step);
        const bool warn = allowed.with_key && !allowed.staged_ticket;
        HLOG_DEBUG(kAgentTarget, "device keys: «Разрешить»: the request's key", {"request_id", id},
                   {"via_pc_allow", allowed.via_pc_allow}, {"second_step", allowed.second_step},
                   {"second_step_required", allowed.second_step_required}, {"with_key", allowed.with_key},
                   {"unconfirmed", allowed.unconfirmed}, {"refused", allowed.refused}, {"warn", warn});
        if (allowed.refused) {
            answer_not_waiting(agent, id, true, "the allow");
            return;
        }
        if (allowed.second_step_required) {
            record_answer_outcome(agent, id, AnswerOutcome::of(AnswerKind::SecondStepRequired));
            HLOG_INFO(kAgentTarget,
                      "pairing request: «Разрешить» without the owner's «Это моё устройство»; nothing sent, the "
                      "request still waits",
                      {"request_id", id});
            return;
        }
        if (allowed.role_refused) {
            record_answer_outcome(agent, id, AnswerOutcome::of(AnswerKind::RoleRefused));
            HLOG_INFO(kAgentTarget,
                      "pairing request: «Разрешить» named another role than this PC gives the person now; nothing "
                      "sent, the request still waits",
                      {"request_id", id});
            return;
        }
        if (allowed.key_id && !allowed.staged_ticket) {
            HLOG_DEBUG(kAgentTarget, "device keys: «Разрешить»: a key id with no write; not sent", {"request_id", id});
        }
        response = AgentToServer::PairResponse{id, true, name, role, std::nullopt};
    }
    // The answer is remembered for the person.
    if (knew.person) {
        // Reached only past the refusals, so an allow that was turned back leaves no approval
        // behind. It is recorded before the answer leaves, so that it is in place when
        // on_binding_added looks for it with take_pc_allow.
        agent.pair_answers.approvals.remember_pair_answer_on_pc(*knew.person, id, answer.accept, agent.clock().now());
        if (answer.accept) {
            std::lock_guard lock(agent.status->mutex);
            owner_request::keep_pc_allow_names(agent.status->status.owner_request, *knew.person, knew.first_name,
                                               knew.username);
        }
    }
    // The answer to the server.
    if (!answer.accept || !allowed.staged_ticket || !allowed.key_id) {
        // Copied out first, since response is moved from on the next line and the outcome below
        // still depends on it.
        const bool accept = response.accept;
        relay::send_or_hold(outbox, AgentToServer{std::move(response)});
        record_answer_outcome(agent, id,
                              accept ? AnswerOutcome::of(AnswerKind::SentAccept, allowed.via_pc_allow ? 1 : 0)
                                     : AnswerOutcome::of(AnswerKind::SentDecline));
    } else {
        const std::uint64_t ticket = *allowed.staged_ticket;
        HLOG_DEBUG(kAgentTarget, "device keys: «Разрешить»: the answer waits for its key's write", {"request_id", id},
                   {"ticket", ticket}, {"kid", viewer_keys::short_kid(allowed.key_id->text)},
                   {"limit_ms", base::to_ms(agent.constants.key_write_limit)});
        const std::uint64_t generation = record_answer_outcome(agent, id, AnswerOutcome::of(AnswerKind::Held));
        agent.pair_answers.held.push_back(HeldAnswer{
            .answer = std::move(response),
            .request_id = id,
            .key_id = *allowed.key_id,
            .key_digest = allowed.digest,
            .telegram_user_id = knew.person.value_or(0),
            .approval = knew.person ? std::uint8_t{0} : kNoApproval,
            .deadline = agent.clock().now() + agent.constants.key_write_limit,
            .ticket = ticket,
            .generation = generation,
        });
        // The entry is already in held when its ticket is queued, so the settling call that
        // follows can find it even if the change has landed by then.
        agent.admission->queue_admission_change(ticket);
        settle_landed_key_changes(agent, outbox);
    }
    // Both the sent and the held answer end up here; the early returns above skip it, so this
    // function leaves the prompt in place for an allow that still waits.
    take_prompt_off(agent, id);
}

}  // namespace halvern::core::agent
