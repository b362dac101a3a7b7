/*
 * Device-key and party changes become entries of the connection journal here, and a party change
 * is also sent out as an agent event. An agent may have no journal; the entry is then skipped, but
 * the party event still goes out. A person's name comes from the caller, from an older journal
 * entry or from the key store's records, depending on the function, and falls back to a label made
 * from the user id alone. Times are read from the agent's clock, once for each entry, so the entry
 * and its append carry the same moment.
 */
#include "core/agent/access_journal.hpp"

#include "base/log/log.hpp"
#include "core/agent/agent.hpp"
#include "core/agent_text/checks.hpp"
#include "core/text/sanitize.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::core::agent {

namespace {

constexpr std::string_view kTarget = "halvern_core::agent";

std::int64_t now_ms(const Agent& agent) { return static_cast<std::int64_t>(agent_text::unix_ms_now(agent.clock())); }

}  // namespace

// Trims after sanitizing, so that spaces left at the ends by the cleaning go as well. The result
// is copied into a string while the sanitized temporary still exists.
std::string party_display_name(std::string_view party) {
    return std::string(i18n::trim_unicode(text::sanitize_text(party)));
}

// Gives nothing just when there is no journal; a person without a known name still yields an
// event. The event is returned, not appended, so the caller decides when it is written.
std::optional<journal::BatchEvent> journal_event(journal::Journal* journal, journal::EntryKind kind,
                                                 std::int64_t telegram_user_id,
                                                 const std::optional<std::string>& first_name,
                                                 const std::optional<std::string>& username) {
    if (!journal) return std::nullopt;
    journal::Person person;
    person.user = telegram_user_id;
    std::string_view name_from = "the binding or the request";
    // One of the two names is enough to skip the search, so a username given without a first name
    // is not completed from older entries.
    if (first_name || username) {
        person.name = agent_text::person_display_name(telegram_user_id, first_name, username).text;
        person.username = username;
    } else {
        bool found = false;
        {
            // The lock covers the search alone and is released before the logging below. The names
            // are copied into person because entries refers to state that the lock guards.
            auto held = journal->lock();
            const auto& entries = held.state().entries;
            // Runs from the newest entry back, so the latest name wins. Entries of this user with
            // an empty name are passed over, not taken as the answer.
            for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
                if (e->user == telegram_user_id && !e->name.empty()) {
                    person.name = e->name;
                    person.username = e->username;
                    found = true;
                    break;
                }
            }
        }
        if (found) {
            name_from = "the journal's last entry";
        } else {
            // The username stays unset here, as nothing is known beyond the id.
            person.name = agent_text::person_display_name(telegram_user_id, std::nullopt, std::nullopt).text;
        }
    }
    HLOG_DEBUG(kTarget, "connection journal: event", {"kind", journal::entry_kind_text(kind)},
               {"telegram_user_id", telegram_user_id}, {"name_from", name_from});
    return journal::BatchEvent{kind, std::move(person)};
}

void journal_key_event(Agent& agent, journal::EntryKind kind, std::int64_t telegram_user_id,
                       const std::optional<std::string>& first_name, const std::optional<std::string>& username) {
    auto event = journal_event(agent.journal.get(), kind, telegram_user_id, first_name, username);
    // Also guards the use of *agent.journal below, since a missing journal is what makes the event
    // empty.
    if (!event) return;
    const std::int64_t at = now_ms(agent);
    journal::append_journal_event(*agent.journal,
                                  journal::new_journal_entry(kind, event->person, std::nullopt, false, std::nullopt, at),
                                  at);
}

// Records an attempt by another device under the person's latest recorded name. Unlike
// journal_event, it doesn't search older journal entries for a name.
void journal_other_attempt(Agent& agent, const OtherAttempt& attempt) {
    if (!agent.journal) {
        HLOG_DEBUG(kTarget, "device keys: another device's attempt; no journal (the CLI)", {"reason", attempt.reason});
        return;
    }
    std::optional<KeyPerson> names;
    // Records are read just from a store that is present, loaded and not damaged. In the other
    // cases the attempt is still journaled, with a label from the id.
    if (agent.key_store && agent.key_store->loaded() && !agent.key_store->damaged()) {
        names = agent.key_store->latest_record_names(attempt.telegram_user_id);
    }
    std::optional<std::string> first = names ? names->first_name : std::nullopt;
    std::optional<std::string> user = names ? names->username : std::nullopt;
    journal::Person person{agent_text::person_display_name(attempt.telegram_user_id, first, user).text,
                           attempt.telegram_user_id, user};
    HLOG_DEBUG(kTarget, "device keys: another device's attempt into the journal",
               {"telegram_user_id", attempt.telegram_user_id}, {"reason", attempt.reason},
               {"kid", attempt.key.text.substr(0, 8)}, {"names_from_record", names.has_value()});
    const std::int64_t at = now_ms(agent);
    auto entry = journal::new_journal_entry(journal::EntryKind::OtherDeviceAttempt, person, std::nullopt, false,
                                            std::nullopt, at);
    // The reason and the key text are cut before they are stored, which bounds the entry's size.
    // The key goes in from its whole text, while the log line above has its first 8 characters.
    entry.reason = journal::cut_refusal_reason(attempt.reason);
    entry.attempt_key = journal::cut_name(attempt.key.text);
    journal::append_journal_event(*agent.journal, std::move(entry), at);
}

// Logs the change, journals it if there is a journal, then emits the event. strict is used just
// for Added and left_by just for Left.
void party_change(Agent& agent, const PartyDelegation& delegation, PartyChange change, bool strict,
                  std::optional<PartyLeftBy> left_by) {
    const PersonName leader =
        agent_text::format_person_label(delegation.leader_user, delegation.leader_first_name, delegation.leader_username);
    const journal::EntryKind kind = change == PartyChange::Added           ? journal::EntryKind::PartyAdded
                                    : change == PartyChange::LeaderChanged ? journal::EntryKind::PartyLeader
                                                                           : journal::EntryKind::PartyLeft;
    std::string_view left_text = "-";
    if (change == PartyChange::Left) {
        // A departure with no stated cause is logged as "unknown"; the "-" above stands for
        // changes that are not departures.
        left_text = !left_by                              ? "unknown"
                    : *left_by == PartyLeftBy::Pc         ? "pc"
                    : *left_by == PartyLeftBy::Server     ? "server"
                                                          : "signer_removed";
    }
    HLOG_INFO(kTarget, "party: a change of the PC's parties, journaled and told", {"party", delegation.party_id},
              {"kind", journal::entry_kind_text(kind)}, {"left_by", left_text},
              {"leader", delegation.leader_key.text.substr(0, 8)});
    // The journal and the event share this cleaned name, but the journal's copy is also cut to
    // length.
    const std::string shown = party_display_name(delegation.party);
    if (agent.journal) {
        journal::Person person;
        // Stays empty for a party added or left, where the entry goes by the party's name; a
        // change of leader names the new leader as its person.
        if (change == PartyChange::LeaderChanged) {
            person = journal::Person{agent_text::person_display_name(delegation.leader_user,
                                                                     delegation.leader_first_name,
                                                                     delegation.leader_username)
                                         .text,
                                     delegation.leader_user, delegation.leader_username};
        }
        const std::int64_t at = now_ms(agent);
        auto entry = journal::new_journal_entry(kind, person, std::nullopt, false, std::nullopt, at);
        entry.party = journal::cut_name(shown);
        journal::append_journal_event(*agent.journal, std::move(entry), at);
    }
    auto event = [&]() -> PartyEvent {
        switch (change) {
            case PartyChange::Added: return PartyEvent{PartyEvent::Added{leader, strict}};
            case PartyChange::LeaderChanged: return PartyEvent{PartyEvent::LeaderChanged{leader}};
            // Leaves the switch for the return below it, so the lambda gives a value on this path
            // too.
            case PartyChange::Left: break;
        }
        // left_by is passed on as an optional, so the receiver can still tell an unknown cause
        // from a known one.
        return PartyEvent{PartyEvent::Left{left_by}};
    }();
    emit_agent_event(agent, OrchestratorEvent{OrchestratorEvent::Party{shown, std::move(event)}});
}

}  // namespace halvern::core::agent
