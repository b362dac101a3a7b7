#include "core/orchestrator/agent/refusal_journal.hpp"

#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/state/agent_text/checks.hpp"

namespace halvern::core::agent {

namespace {

bool old(base::Instant at, base::Instant now) { return now >= at && now - at >= kRefusalMemory; }

}  // namespace

std::optional<RefusalKind> refusal_journal_kind(const Verdict& v) {
    using journal::EntryKind;
    const auto& d = v.detail;
    const bool no_key_detail = !d || *d == "no_nonce" || *d == "no_proof";
    if ((v.code == "key_required" || v.code == "nonce_stale") && no_key_detail) {
        return RefusalKind{EntryKind::DeclinedNoKey, std::nullopt};
    }
    if (v.code == "key_revoked") return RefusalKind{EntryKind::DeclinedUntrusted, std::nullopt};
    if (v.code == "key_unknown") return RefusalKind{EntryKind::DeclinedUnknown, std::nullopt};
    if (v.code == "admit_refused") {
        if (d && *d == "party_leader") return RefusalKind{EntryKind::DeclinedUnknown, "party_leader"};
        if (d && *d == "grant_stale") return RefusalKind{EntryKind::DeclinedUnknown, "grant_stale"};
        return RefusalKind{EntryKind::DeclinedUnknown, std::nullopt};
    }
    if (v.code == "key_unconfirmed") return RefusalKind{EntryKind::DeclinedUnknown, "key_unconfirmed"};
    return std::nullopt;
}

void journal_refusal(Agent& agent, std::string_view session, const Verdict& verdict,
                     const std::optional<text::KeyId>& proof_key) {
    // Only the refusals the journal names.
    auto kind = refusal_journal_kind(verdict);
    if (!kind) {
        HLOG_DEBUG(kAgentTarget, "device keys: a refusal with no journal kind; not journaled", {"session", session},
                   {"reason", verdict.code});
        return;
    }
    // 2. With no list loaded the PC counts as strict.
    if (agent.key_store && agent.key_store->loaded() && mode_in_force(agent.key_store) == AdmissionMode::Observe) {
        HLOG_DEBUG(kAgentTarget, "device keys: a refusal outside strict mode: not journaled", {"session", session},
                   {"reason", verdict.code});
        return;
    }
    if (!agent.journal) {
        HLOG_DEBUG(kAgentTarget, "device keys: a strict-mode refusal; no journal (the CLI)", {"session", session});
        return;
    }
    const std::string_view kind_text = journal::entry_kind_text(kind->kind);
    // Whose key it was.
    std::optional<KeyPerson> person;
    std::string_view person_from;
    if ((verdict.code == "key_revoked" || verdict.code == "key_unconfirmed") && proof_key && agent.key_store) {
        person = agent.key_store->key_record_person(*proof_key);
        if (person) person_from = "the key record";
    }
    if (!person) {
        auto request = agent.pending_requests.find(std::string(session));
        if (request == agent.pending_requests.end()) {
            HLOG_DEBUG(kAgentTarget, "device keys: a strict-mode refusal of a request no longer pending; not journaled",
                       {"session", session});
            return;
        }
        const std::int64_t user = request->second.telegram_user_id;
        {
            std::lock_guard lock(agent.status->mutex);
            for (const auto& bound : agent.status->status.bound) {
                if (bound.telegram_user_id == user) {
                    person = KeyPerson{user, bound.first_name, bound.username};
                    break;
                }
            }
        }
        if (!person) {
            HLOG_DEBUG(kAgentTarget,
                       "device keys: a strict-mode refusal of someone not bound now; not journaled (the server can "
                       "name anyone)",
                       {"session", session}, {"telegram_user_id", user}, {"kind", kind_text});
            return;
        }
        person_from = "the binding";
    }
    // 5. A time stamp in the future counts as young.
    const base::Instant now = agent.timers->now();
    RefusalJournalBook& book = agent.refusals;
    std::erase_if(book.remembered, [&](const auto& entry) { return old(entry.second, now); });
    while (!book.this_hour.empty() && old(book.this_hour.front(), now)) book.this_hour.pop_front();
    std::optional<std::string> reason;
    if (kind->reason) reason = std::string(*kind->reason);
    const std::string reason_text = reason ? *reason : std::string("-");
    auto key = std::make_tuple(kind->kind, person->telegram_user_id, reason);
    // A key refused already is journalled once.
    if (book.remembered.contains(key)) {
        HLOG_DEBUG(kAgentTarget,
                   "device keys: this person's refusal of this kind and reason is in the journal this hour; "
                   "not again",
                   {"telegram_user_id", person->telegram_user_id}, {"kind", kind_text},
                   {"journal_reason", reason_text});
        return;
    }
    // At most an hour's share of refusals.
    if (book.this_hour.size() >= kRefusalsPerHour || book.remembered.size() >= kRefusalsRemembered) {
        HLOG_DEBUG(kAgentTarget, "device keys: the journal had its hour's refusals; this one is logged only",
                   {"telegram_user_id", person->telegram_user_id}, {"kind", kind_text},
                   {"journal_reason", reason_text}, {"this_hour", static_cast<std::uint64_t>(book.this_hour.size())},
                   {"remembered", static_cast<std::uint64_t>(book.remembered.size())});
        return;
    }
    // Remembered, and counted in this hour.
    book.remembered.emplace(key, now);
    book.this_hour.push_back(now);
    HLOG_DEBUG(kAgentTarget, "device keys: a strict-mode refusal into the journal",
               {"telegram_user_id", person->telegram_user_id}, {"kind", kind_text}, {"reason", verdict.code},
               {"journal_reason", reason_text}, {"person_from", person_from},
               {"this_hour", static_cast<std::uint64_t>(book.this_hour.size())});
    // The journal's entry.
    const auto at = static_cast<std::int64_t>(base::unix_ms_now(agent.clock()));
    auto shown = agent_text::person_display_name(person->telegram_user_id, person->first_name, person->username);
    journal::Entry entry = journal::new_journal_entry(
        kind->kind, journal::Person{std::move(shown.text), person->telegram_user_id, person->username}, std::nullopt,
        false, std::nullopt, at);
    if (reason) entry.reason = journal::cut_refusal_reason(*reason);
    journal::append_journal_event(*agent.journal, std::move(entry), at);
}

}  // namespace halvern::core::agent
