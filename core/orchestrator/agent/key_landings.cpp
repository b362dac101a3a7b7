// Settling the device-key writes that have landed: the held «Разрешить»
// answer or the unlanded approval of each ticket, the admission's side and
// what it means for the journal and the waiting session, then the
// trusted-list follow-ups once.

#include <algorithm>

#include <fmt/core.h>

#include "base/log/log.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/orchestrator/agent/access_journal.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/device_keys.hpp"
#include "core/orchestrator/agent/key_sweep.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/orchestrator/agent/refusal_journal.hpp"
#include "core/orchestrator/agent/session_events.hpp"
#include "core/orchestrator/agent/sessions.hpp"

namespace halvern::core::agent {

namespace {

using viewer_keys::short_kid;

const LandedChange::KeyAdded* key_added(const LandedChange& landed) {
    return std::get_if<LandedChange::KeyAdded>(&landed.outcome);
}
const viewer_keys::StoreRefusal* refusal(const LandedChange& landed) {
    return std::get_if<viewer_keys::StoreRefusal>(&landed.outcome);
}
bool same_key(const LandedChange& landed, const text::KeyId& key, const std::array<std::uint8_t, 32>& digest) {
    const auto* added = key_added(landed);
    return added != nullptr && added->key_id.text == key.text && added->digest == digest;
}

bool settle_held(Agent& agent, const LandedChange& landed, const Outbox& outbox) {
    auto& held = agent.pair_answers.held;
    auto found = std::find_if(held.begin(), held.end(), [&](const HeldAnswer& h) { return h.ticket == landed.ticket; });
    if (found == held.end()) return false;
    HeldAnswer answer = std::move(*found);
    held.erase(found);

    const base::Instant now = agent.clock().now();
    const bool late = landed.slow || now >= answer.deadline;
    const bool this_key = same_key(landed, answer.key_id, answer.key_digest);
    std::string outcome;
    if (late) {
        outcome = landed.slow ? "slow" : "past_limit";
    } else if (this_key) {
        outcome = "written";
    } else if (const auto* r = refusal(landed)) {
        outcome = r->code_name();
    } else {
        outcome = "another_key";
    }
    const bool written = outcome == "written";
    const base::Duration limit = agent.constants.key_write_limit;
    const base::Duration left = answer.deadline > now ? answer.deadline - now : base::Duration::zero();
    const base::Duration waited = limit > left ? limit - left : base::Duration::zero();
    HLOG_DEBUG(kAgentTarget,
               fmt::format("device keys: «Разрешить»'s answer goes {}",
                           written ? "with its key's id" : "without a key id (not written)"),
               {"request_id", answer.request_id}, {"ticket", answer.ticket}, {"kid", short_kid(answer.key_id.text)},
               {"outcome", outcome}, {"waited_ms", base::to_ms(waited)});
    std::uint8_t landing = kLandedOther;
    if (landed.slow) {
        landing = kLandedNone;
    } else if (refusal(landed) != nullptr) {
        landing = kLandedRefused;
    } else if (this_key) {
        landing = kLandedThisKey;
    }
    const auto* r = refusal(landed);
    const bool role_changed = r != nullptr && r->code == viewer_keys::StoreRefusal::Code::RoleChanged;
    settle_held_answer(agent, std::move(answer), written, landing, role_changed, outbox);
    return true;
}

void settle_unlanded(Agent& agent, const LandedChange& landed) {
    auto& unlanded = agent.pair_answers.unlanded;
    auto found = std::find_if(unlanded.begin(), unlanded.end(),
                              [&](const UnlandedApproval& u) { return u.ticket == landed.ticket; });
    if (found == unlanded.end()) return;
    UnlandedApproval approval = std::move(*found);
    unlanded.erase(found);

    AnswerOutcome outcome = AnswerOutcome::of(AnswerKind::SentKeyNotWritten, 1);
    bool key_in = false;
    std::string_view why = "another_key";
    const auto* r = refusal(landed);
    if (same_key(landed, approval.key_id, approval.key_digest)) {
        outcome = AnswerOutcome::of(AnswerKind::SentAccept);
        key_in = true;
        why = "-";
    } else if (r != nullptr) {
        outcome = AnswerOutcome::of(AnswerKind::SentKeyNotWritten, 0);
        why = "refused";
    }
    std::optional<std::uint64_t> kept;
    {
        std::lock_guard lock(agent.status->mutex);
        kept = agent.status->status.pairing.outcomes.update_if_current(approval.request_id, approval.generation,
                                                                       outcome);
    }
    HLOG_DEBUG(kAgentTarget,
               fmt::format("device keys: «Разрешить»'s key write landed after its answer went (without a key id): {}",
                           kept ? "the kept outcome tells it"
                                : "its outcome was forgotten or superseded since; the newer one stays"),
               {"request_id", approval.request_id}, {"ticket", approval.ticket}, {"generation", approval.generation},
               {"kid", short_kid(approval.key_id.text)}, {"key_in", key_in}, {"why", why},
               {"refused", r != nullptr ? std::string(r->code_name()) : std::string("-")},
               {"outcome", pairing::answer_kind_name(outcome.kind())}, {"told", kept.has_value()});
}

void apply_effects(Agent& agent, LandingEffects effects, const Outbox& outbox) {
    for (const auto& event : effects.journal_events) journal_admission_event(agent, event);
    if (!effects.attempts.empty()) {
        HLOG_DEBUG(kAgentTarget, "device keys: attempts refused at the queue's turn go into the journal",
                   {"attempts", static_cast<std::uint64_t>(effects.attempts.size())});
        for (const auto& a : effects.attempts) journal_other_attempt(agent, OtherAttempt{a.key, a.reason, a.telegram_user_id});
    }
    if (effects.listed_pairing_key) {
        HLOG_INFO(kAgentTarget, "device keys: the pairing's key is in the list",
                  {"kid", short_kid(effects.listed_pairing_key->key_id.text)},
                  {"unconfirmed", effects.listed_pairing_key->unconfirmed}, {"rpk", effects.listed_pairing_key->rpk});
    }
    for (auto& ended : effects.sessions_to_end) end_for_device_keys(agent, std::move(ended), outbox);
    if (!effects.decision) return;
    auto& decision = *effects.decision;
    const bool waiting = agent.waiting_offers.contains(decision.session);
    if (!decision.admitted) {
        HLOG_INFO(kAgentTarget, "device keys: the session that waited for its key's write is refused",
                  {"session", decision.session}, {"verdict", decision.verdict.code},
                  {"detail", decision.verdict.detail.value_or("-")}, {"waiting", waiting});
        journal_refusal(agent, decision.session, decision.verdict, std::nullopt);
        if (agent.pending_requests.contains(decision.session) || waiting) {
            refuse_session(agent, decision.session, decision.verdict, outbox);
        }
        return;
    }
    if (auto record = agent.admission_records.find(decision.session); record != agent.admission_records.end()) {
        // The session starts on the final word: the landing's verdict, and
        // the key status the viewer hears in place of the first offer's.
        record->second.verdict = decision.verdict;
        if (decision.key_status) record->second.key_status = decision.key_status;
        record->second.note = decision.note;
        record->second.trusted_device = decision.trusted_device;
    } else {
        HLOG_WARN(kAgentTarget,
                  "device keys: an admitted session has no admission record here; its start goes on with the server's "
                  "word",
                  {"session", decision.session});
    }
    if (waiting) {
        HLOG_DEBUG(kAgentTarget, "device keys: the key's write landed; the session starts with the final result",
                   {"session", decision.session}, {"verdict", decision.verdict.code},
                   {"keyed", decision.key_status.has_value()}, {"from_record", decision.trusted_device.has_value()});
        agent.ready_to_start.push_back(decision.session);
    } else {
        HLOG_DEBUG(kAgentTarget,
                   "device keys: the key's write landed for a session no longer waiting; nothing to start",
                   {"session", decision.session});
    }
}

// The list's party delegations against those last compared: new parties,
// changed leaders and parties left go to the journal; the first
// comparison only sets the base.
void compare_delegations(Agent& agent) {
    auto* store = agent.key_store;
    if (store == nullptr || !store->loaded() || store->damaged()) return;
    auto now = store->delegations();
    auto& base = agent.pair_answers.delegations_base;
    if (!base) {
        HLOG_DEBUG(kAgentTarget, "party: the delegations' base for the journal", {"parties", static_cast<std::uint64_t>(now.size())});
        base = std::move(now);
        return;
    }
    auto same = [](const transport::signaling::PartyEntry& a, const transport::signaling::PartyEntry& b) {
        return a.party_id == b.party_id && a.leader == b.leader;
    };
    if (std::equal(base->begin(), base->end(), now.begin(), now.end(), same)) return;
    auto delegation = [&](const transport::signaling::PartyEntry& entry) {
        PartyDelegation d;
        d.party_id = entry.party_id;
        d.party = store->delegation_text(entry.party_id).value_or(entry.party_id);
        d.leader_key.text = entry.leader;
        if (auto leader = store->key_record_person(d.leader_key)) {
            d.leader_user = leader->telegram_user_id;
            d.leader_first_name = leader->first_name;
            d.leader_username = leader->username;
        }
        return d;
    };
    auto find = [](const std::vector<transport::signaling::PartyEntry>& list, const std::string& party) {
        return std::find_if(list.begin(), list.end(), [&](const transport::signaling::PartyEntry& e) { return e.party_id == party; });
    };
    const bool strict = mode_in_force(store) == AdmissionMode::Strict;
    for (const auto& entry : now) {
        auto before = find(*base, entry.party_id);
        if (before == base->end()) {
            party_change(agent, delegation(entry), PartyChange::Added, strict, std::nullopt);
        } else if (before->leader != entry.leader) {
            party_change(agent, delegation(entry), PartyChange::LeaderChanged, strict, std::nullopt);
        }
    }
    for (const auto& entry : *base) {
        if (find(now, entry.party_id) == now.end()) {
            std::optional<PartyLeftBy> left_by;
            if (auto noted = agent.pair_answers.party_left_by.find(entry.party_id);
                noted != agent.pair_answers.party_left_by.end()) {
                left_by = noted->second;
                agent.pair_answers.party_left_by.erase(noted);
            }
            party_change(agent, delegation(entry), PartyChange::Left, strict, left_by);
        }
    }
    base = std::move(now);
}

}  // namespace

void settle_landed_key_changes(Agent& agent, const Outbox& outbox) {
    std::vector<LandedChange> landed = std::move(agent.pair_answers.landed);
    agent.pair_answers.landed.clear();
    for (const auto& change : landed) {
        const bool held = settle_held(agent, change, outbox);
        if (!held && !change.slow) settle_unlanded(agent, change);
        if (agent.admission != nullptr) apply_effects(agent, agent.admission->settle_admission_landing(change), outbox);
    }
    end_unbound_people(agent, outbox, "a trusted-list change");
    sweep_device_keys(agent, outbox);
    for (auto& ack : std::exchange(agent.pair_answers.party_answers, {})) {
        answer_party(agent.keys.takes_party_messages, std::move(ack), outbox);
    }
    compare_delegations(agent);
    send_party_state(agent, outbox, "a trusted-list change");
    send_grant_token(agent, outbox, "a trusted-list change");
}

}  // namespace halvern::core::agent
