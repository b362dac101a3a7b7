#include "core/orchestrator/agent/pair_answers.hpp"

#include <algorithm>
#include <fmt/core.h>

#include "base/log/log.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/orchestrator/relay/relay.hpp"

namespace halvern::core::agent {

namespace {

std::size_t drop_unlanded(PairAnswerBook& book, std::string_view request_id) {
    return std::erase_if(book.unlanded, [&](const UnlandedApproval& u) { return u.request_id == request_id; });
}

}  // namespace

std::uint64_t record_answer_outcome(Agent& agent, std::string_view request_id, AnswerOutcome outcome) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(agent.status->mutex);
        generation = agent.status->status.pairing.outcomes.record(request_id, outcome);
    }
    const std::size_t dropped = drop_unlanded(agent.pair_answers, request_id);
    HLOG_DEBUG(kAgentTarget, "pairing request: the answer's outcome kept for the terminal", {"request_id", request_id},
               {"outcome", pairing::answer_kind_name(outcome.kind())}, {"generation", generation},
               {"unlanded_dropped", static_cast<std::uint64_t>(dropped)});
    return generation;
}

void settle_held_answer(Agent& agent, HeldAnswer held, bool written, std::uint8_t landing, bool role_changed,
                        const Outbox& outbox) {
    const bool overtaken = role_changed && !written;
    AgentToServer::PairResponse answer = held.answer;
    answer.key_id = written ? std::optional(held.key_id.text) : std::nullopt;
    if (overtaken) {
        answer.accept = false;
        answer.name.reset();
        answer.role.reset();
    }
    HLOG_DEBUG(kAgentTarget,
               fmt::format("device keys: «Разрешить»'s held answer: {}",
                           overtaken ? "a role change overtook the press: it goes as a decline" : "as pressed"),
               {"request_id", held.request_id}, {"written", written}, {"role_changed", role_changed});
    if (overtaken) {
        if (held.approval != kNoApproval) {
            agent.pair_answers.approvals.remember_pair_answer_on_pc(held.telegram_user_id, held.request_id, false,
                                                                    agent.clock().now());
        }
        HLOG_INFO(kAgentTarget, "pairing request: «Разрешить» overtaken by a role change; declined",
                  {"request_id", held.request_id});
    }
    relay::send_or_hold(outbox, AgentToServer{std::move(answer)});

    AnswerOutcome outcome;
    bool remember = false;
    if (overtaken) {
        outcome = AnswerOutcome::of(AnswerKind::SentDecline);
    } else if (written || landing == kLandedThisKey) {
        outcome = AnswerOutcome::of(AnswerKind::SentAccept);
    } else if (landing == kLandedNone) {
        outcome = AnswerOutcome::of(AnswerKind::SentKeyPending);
        remember = true;
    } else {
        outcome = AnswerOutcome::of(AnswerKind::SentKeyNotWritten, landing == kLandedOther ? 1 : 0);
    }
    std::optional<std::uint64_t> generation;
    {
        std::lock_guard lock(agent.status->mutex);
        generation = agent.status->status.pairing.outcomes.update_if_current(held.request_id, held.generation, outcome);
    }
    const std::size_t dropped = generation ? drop_unlanded(agent.pair_answers, held.request_id) : 0;
    HLOG_DEBUG(kAgentTarget,
               fmt::format("pairing request: the held answer's outcome {}",
                           generation ? "kept for the terminal"
                                      : "not kept: a newer outcome of the id, or a forget, came first; that one stays"),
               {"request_id", held.request_id}, {"outcome", pairing::answer_kind_name(outcome.kind())},
               {"over", held.generation}, {"generation", generation ? fmt::format("{}", *generation) : std::string("-")},
               {"told", generation.has_value()}, {"unlanded_dropped", static_cast<std::uint64_t>(dropped)});
    if (generation && remember) {
        auto& unlanded = agent.pair_answers.unlanded;
        if (unlanded.size() >= PairAnswerBook::kMaxUnlanded) {
            HLOG_DEBUG(kAgentTarget,
                       "device keys: the oldest approval waiting for its key's landing forgotten at the bound (its "
                       "outcome stays sent_key_pending)",
                       {"request_id", unlanded.front().request_id}, {"ticket", unlanded.front().ticket},
                       {"max", static_cast<std::uint64_t>(PairAnswerBook::kMaxUnlanded)});
            unlanded.pop_front();
        }
        unlanded.push_back({held.request_id, held.key_id, held.key_digest, held.ticket, *generation});
    }
}

void answer_without_key(Agent& agent, base::Instant now, const Outbox& outbox) {
    auto& list = agent.pair_answers.held;
    if (list.empty()) return;
    std::vector<HeldAnswer> due;
    std::vector<HeldAnswer> keep;
    for (auto& h : list) (h.deadline > now ? keep : due).push_back(std::move(h));
    list = std::move(keep);
    for (auto& h : due) {
        HLOG_WARN(kAgentTarget,
                  "device keys: «Разрешить»'s key was not written within the limit; the answer goes without a key id "
                  "(the write may still land)",
                  {"request_id", h.request_id}, {"ticket", h.ticket},
                  {"kid", viewer_keys::short_kid(h.key_id.text)},
                  {"limit_ms", base::to_ms(agent.constants.key_write_limit)});
        settle_held_answer(agent, std::move(h), false, kLandedNone, false, outbox);
    }
}

void answer_not_waiting(Agent& agent, std::string_view request_id, bool accept, std::string_view at) {
    bool closed_window = false;
    {
        std::lock_guard lock(agent.status->mutex);
        auto& pairing = agent.status->status.pairing;
        if (pairing.prompt && pairing.prompt->request_id == request_id) {
            pairing.prompt.reset();
            closed_window = true;
        }
        pairing.outcomes.record(request_id, AnswerOutcome::of(AnswerKind::NotWaiting));
    }
    HLOG_INFO(kAgentTarget, "answer to a pairing request that no longer waits: not sent", {"request_id", request_id},
              {"accept", accept}, {"at", at}, {"closed_window", closed_window});
}

}  // namespace halvern::core::agent
