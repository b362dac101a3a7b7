// The backend's word on the owner request in flight (and on a pairing held
// for the owner), and the party statements that make this PC join or leave
// a party.

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/device_keys.hpp"
#include "core/orchestrator/agent/dispatch.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/orchestrator/agent/pair_answers.hpp"
#include "core/orchestrator/owner_request/owner_request.hpp"
#include "core/state/agent_text/checks.hpp"

namespace halvern::core::agent {

namespace sig = transport::signaling;
using sig::OwnerRequestReason;
using sig::OwnerRequestStatus;
using sig::ServerToAgent;
using owner_request::OwnerRequestKind;
using owner_request::OwnerRequestOutcome;
using owner_request::OwnerRequestStage;
using owner_request::PersonNames;

namespace {

// The row a final state leaves; none: no row (the roles say it, or the
// person left).
std::optional<OwnerRequestOutcome> row_outcome(OwnerRequestStatus state, std::optional<OwnerRequestReason> reason) {
    switch (state) {
        case OwnerRequestStatus::Confirmed: return OwnerRequestOutcome::Confirmed;
        case OwnerRequestStatus::Declined: return OwnerRequestOutcome::Declined;
        case OwnerRequestStatus::Expired: return OwnerRequestOutcome::Expired;
        case OwnerRequestStatus::Cancelled:
            if (reason == OwnerRequestReason::TargetLeft) return std::nullopt;
            return OwnerRequestOutcome::Cancelled;
        case OwnerRequestStatus::Refused:
            if (reason == OwnerRequestReason::Busy) return OwnerRequestOutcome::Busy;
            if (reason == OwnerRequestReason::RateLimited) return OwnerRequestOutcome::RateLimited;
            return OwnerRequestOutcome::Failed;
        case OwnerRequestStatus::Applied:
        case OwnerRequestStatus::Pending: break;
    }
    return std::nullopt;
}

bool named(const PersonNames& names) { return names.first_name || names.username; }

void answer_refusal(Agent& agent, const Outbox& outbox, std::optional<PartyAck> refusal) {
    if (refusal) {
        if (agent.keys.takes_party_messages) {
            answer_party(true, std::move(*refusal), outbox);
        } else {
            HLOG_DEBUG(kAgentTarget, "party: answer not sent (this connection takes no party messages)");
        }
    }
    // Answers whose key writes settled meanwhile go now.
    answer_without_key(agent, agent.timers->now(), outbox);
}

}  // namespace

void on_owner_request_state(Agent& agent, const ServerToAgent::OwnerRequestState& message) {
    const std::uint64_t now_ms = base::unix_ms_now(agent.clock());
    const std::int64_t user = message.telegram_user_id;
    const auto kind_text = sig::wire_text(message.kind);
    const auto state_text = sig::wire_text(message.state);
    const std::optional<std::uint64_t> expires_at =
        message.expires_at ? std::optional(static_cast<std::uint64_t>(std::max<std::int64_t>(*message.expires_at, 0)))
                           : std::nullopt;
    PersonNames names{message.first_name, message.username};
    // A pc_allow request.
    const bool pc_allow = message.kind == OwnerRequestKind::PcAllow;
    if (pc_allow) {
        bool listed = false;
        {
            std::lock_guard lock(agent.status->mutex);
            for (const auto& person : agent.status->status.bound) listed |= person.telegram_user_id == user;
        }
        agent.pair_answers.approvals.settle_pc_allow(user, message.request_id, message.state, expires_at, now_ms, listed,
                                                     agent.timers->now());
        std::optional<std::uint64_t> left_ms;
        if (expires_at) left_ms = *expires_at > now_ms ? *expires_at - now_ms : 0;
        HLOG_DEBUG(kAgentTarget, "device keys: pc_allow's state to the admission", {"telegram_user_id", user},
                   {"state", state_text},
                   {"expires_in_s", left_ms ? fmt::format("{}", *left_ms / 1000) : std::string("-")});
        if (agent.admission) {
            agent.admission->pc_allow_check(message.request_id ? std::optional<std::string_view>(*message.request_id)
                                                               : std::nullopt,
                                            user, message.state, left_ms);
        }
    } else if (named(names)) {
        HLOG_DEBUG(kAgentTarget,
                   "owner_request_state names its person for one of the PC's own kinds: ignored, the list names them",
                   {"kind", kind_text}, {"telegram_user_id", user});
        names = {};
    }
    // 3-7, under the status lock; the lines after it.
    std::string was = "-";
    bool matches = false;
    bool in_flight = false;
    std::optional<OwnerRequestOutcome> outcome;
    std::optional<owner_request::OwnerRequestInFlight> replaced;
    const char* names_from = nullptr;
    bool cancelling = false;
    {
        std::lock_guard lock(agent.status->mutex);
        auto& state = agent.status->status.owner_request;
        auto& slot = state.in_flight;
        in_flight = slot.has_value();
        if (slot) {
            if (slot->request_id && message.request_id) {
                matches = *slot->request_id == *message.request_id;
            } else {
                matches = slot->kind == message.kind && slot->telegram_user_id == user;
            }
            was = std::string(owner_request::stage_name(slot->stage));
        }
        // A pc_allow without names keeps the ones it had.
        if (pc_allow && !named(names)) {
            if (matches && slot->names && named(*slot->names)) {
                names = *slot->names;
                names_from = "kept";
            } else {
                for (auto row = state.rows.rbegin(); row != state.rows.rend(); ++row) {
                    if (row->telegram_user_id == user && row->kind == OwnerRequestKind::PcAllow && row->names &&
                        named(*row->names)) {
                        names = *row->names;
                        names_from = "kept";
                        break;
                    }
                }
                if (!names_from && state.pc_allow_names && state.pc_allow_names->telegram_user_id == user) {
                    names = state.pc_allow_names->names;
                    names_from = "held";
                }
                if (!names_from) names_from = "none";
            }
        }
        if (message.state != OwnerRequestStatus::Pending) {
            // A finished request becomes a row.
            if (matches) slot.reset();
            outcome = row_outcome(message.state, message.reason);
            if (outcome) {
                std::optional<PersonNames> row_names;
                if (pc_allow && named(names)) row_names = names;
                owner_request::record_owner_request_outcome(state, message.kind, user, row_names, *outcome, now_ms);
            } else {
                std::erase_if(state.rows, [&](const owner_request::OwnerRequestRow& r) { return r.telegram_user_id == user; });
            }
        } else if (matches && slot->stage == OwnerRequestStage::Cancelling) {
            // Being cancelled.
            cancelling = true;
            if (expires_at) slot->expires_at = expires_at;
            if (named(names)) slot->names = names;
        } else {
            // Another person's request replaces the one in flight.
            if (slot && !matches) replaced = *slot;
            std::erase_if(state.rows, [&](const owner_request::OwnerRequestRow& r) { return r.telegram_user_id == user; });
            owner_request::OwnerRequestInFlight now;
            now.request_id = message.request_id;
            now.kind = message.kind;
            now.telegram_user_id = user;
            if (named(names)) now.names = names;
            now.expires_at = expires_at;
            now.since = now_ms;
            now.stage = OwnerRequestStage::Pending;
            slot = std::move(now);
        }
    }
    if (names_from) {
        std::string_view text = std::string_view(names_from) == "kept"
                                    ? "owner request: pc_allow named nobody this time; the names it came with are kept"
                                : std::string_view(names_from) == "held"
                                    ? "owner request: pc_allow named nobody; named as this PC's prompt named them"
                                    : "owner request: pc_allow named nobody, and no approval here names them: the row "
                                      "says #id";
        HLOG_DEBUG(kOwnerRequestTarget, std::string(text), {"telegram_user_id", user});
    }
    const std::string request_id = message.request_id.value_or("-");
    const std::string reason = message.reason ? std::string(sig::wire_text(*message.reason)) : std::string("-");
    if (message.state != OwnerRequestStatus::Pending) {
        if (!matches) {
            HLOG_DEBUG(kOwnerRequestTarget,
                       "owner request: an outcome for a request not in flight here (settled while away, or another "
                       "one); shown on its row all the same",
                       {"request_id", request_id}, {"kind", kind_text}, {"telegram_user_id", user},
                       {"state", state_text}, {"in_flight", in_flight});
        }
        HLOG_INFO(kOwnerRequestTarget, "owner request ended", {"request_id", request_id}, {"kind", kind_text},
                  {"telegram_user_id", user}, {"state", state_text}, {"reason", reason}, {"was", was},
                  {"shown", outcome ? std::string(owner_request::outcome_name(*outcome))
                                    : std::string("nothing (the roles say it)")});
        if (pc_allow) {
            HLOG_DEBUG(kOwnerRequestTarget,
                       fmt::format("owner request: pc_allow ended — {}",
                                   message.state == OwnerRequestStatus::Confirmed
                                       ? "the owner allowed: binding_added gives the newcomer a row, and «Разрешено» "
                                         "moves onto it"
                                       : "the newcomer is not bound: their row says how it ended for a few seconds, "
                                         "then goes"),
                       {"request_id", request_id}, {"telegram_user_id", user}, {"state", state_text});
        }
        return;
    }
    if (cancelling) {
        HLOG_DEBUG(kOwnerRequestTarget,
                   "owner request: pending again while its cancel is on the way (re-sent after a reconnect); the row "
                   "keeps waiting for the cancel",
                   {"request_id", request_id}, {"kind", kind_text});
        return;
    }
    if (replaced) {
        HLOG_DEBUG(kOwnerRequestTarget,
                   "owner request: the server names another request as the one pending on this PC; it replaces the one "
                   "shown",
                   {"replaced_kind", sig::wire_text(replaced->kind)}, {"replaced_for", replaced->telegram_user_id},
                   {"replaced_stage", owner_request::stage_name(replaced->stage)});
    }
    if (pc_allow) {
        HLOG_DEBUG(kOwnerRequestTarget,
                   "owner request: pc_allow — «Разрешить» on this PC came while someone other than the owner had a "
                   "session here, so the server holds the pairing for the owner; «Доступ» shows a row of its own for "
                   "the newcomer: «Ждём подтверждения» and «Отменить запрос»",
                   {"request_id", request_id}, {"telegram_user_id", user}, {"again", matches}, {"named", named(names)});
    }
    HLOG_INFO(kOwnerRequestTarget, "owner request pending: waiting for the owner's answer in Telegram",
              {"request_id", request_id}, {"kind", kind_text}, {"telegram_user_id", user},
              {"expires_at", expires_at ? fmt::format("{}", *expires_at) : std::string("-")}, {"was", was});
}

void on_party_join(Agent& agent, const Outbox& outbox, const ServerToAgent::PartyJoin& message) {
    std::optional<PartyAck> refusal;
    if (agent.admission) refusal = agent.admission->party_join(message.join.value);
    answer_refusal(agent, outbox, std::move(refusal));
}

void on_party_leave(Agent& agent, const Outbox& outbox, const ServerToAgent::PartyLeave& message) {
    std::optional<PartyAck> refusal;
    if (agent.admission) refusal = agent.admission->party_leave(message.party_id);
    if (agent.admission && !refusal) agent.pair_answers.party_left_by.insert_or_assign(message.party_id, PartyLeftBy::Server);
    answer_refusal(agent, outbox, std::move(refusal));
}

}  // namespace halvern::core::agent
