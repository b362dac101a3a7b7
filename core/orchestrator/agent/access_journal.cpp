#include "core/orchestrator/agent/access_journal.hpp"

#include <fmt/core.h>

#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/state/agent_text/checks.hpp"
#include "core/state/text/sanitize.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::core::agent {

namespace {

std::int64_t now_ms(const Agent& agent) { return static_cast<std::int64_t>(base::unix_ms_now(agent.clock())); }

}  // namespace

std::string party_display_name(std::string_view party) {
    return std::string(i18n::trim_unicode(text::sanitize_text(party)));
}

std::optional<journal::BatchEvent> journal_event(journal::Journal* journal, journal::EntryKind kind,
                                                 std::int64_t telegram_user_id,
                                                 const std::optional<std::string>& first_name,
                                                 const std::optional<std::string>& username) {
    if (!journal) return std::nullopt;
    journal::Person person;
    person.user = telegram_user_id;
    std::string_view name_from = "the binding or the request";
    if (first_name || username) {
        person.name = agent_text::person_display_name(telegram_user_id, first_name, username).text;
        person.username = username;
    } else {
        bool found = false;
        {
            auto held = journal->lock();
            const auto& entries = held.state().entries;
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
            person.name = agent_text::person_display_name(telegram_user_id, std::nullopt, std::nullopt).text;
        }
    }
    HLOG_DEBUG(kAgentTarget, "connection journal: event", {"kind", journal::entry_kind_text(kind)},
               {"telegram_user_id", telegram_user_id}, {"name_from", name_from});
    return journal::BatchEvent{kind, std::move(person)};
}

void journal_key_event(Agent& agent, journal::EntryKind kind, std::int64_t telegram_user_id,
                       const std::optional<std::string>& first_name, const std::optional<std::string>& username) {
    auto event = journal_event(agent.journal.get(), kind, telegram_user_id, first_name, username);
    if (!event) return;
    const std::int64_t at = now_ms(agent);
    journal::append_journal_event(*agent.journal,
                                  journal::new_journal_entry(kind, event->person, std::nullopt, false, std::nullopt, at),
                                  at);
}

void journal_refused_session(Agent& agent, std::string_view session, std::string_view reason) {
    auto request = agent.pending_requests.find(std::string(session));
    if (request == agent.pending_requests.end()) return;
    const std::int64_t user = request->second.telegram_user_id;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
    if (!request->second.name.empty()) username = request->second.name;
    if (agent.status) {
        std::lock_guard lock(agent.status->mutex);
        for (const auto& bound : agent.status->status.bound) {
            if (bound.telegram_user_id == user) {
                first_name = bound.first_name;
                if (!username) username = bound.username;
                break;
            }
        }
    }
    auto event = journal_event(agent.journal.get(), journal::EntryKind::Session, user, first_name, username);
    if (!event) return;
    const std::int64_t at = now_ms(agent);
    auto entry = journal::new_journal_entry(journal::EntryKind::Session, event->person, std::nullopt, false,
                                            std::nullopt, at);
    entry.id = std::string(session);
    entry.end = at;
    entry.reason = journal::cut_name(reason);
    journal::append_journal_event(*agent.journal, std::move(entry), at);
}

void journal_other_attempt(Agent& agent, const OtherAttempt& attempt) {
    if (!agent.journal) {
        HLOG_DEBUG(kAgentTarget, "device keys: another device's attempt; no journal (the CLI)",
                   {"reason", attempt.reason});
        return;
    }
    std::optional<KeyPerson> names;
    if (agent.key_store && agent.key_store->loaded() && !agent.key_store->damaged()) {
        names = agent.key_store->latest_record_names(attempt.telegram_user_id);
    }
    std::optional<std::string> first = names ? names->first_name : std::nullopt;
    std::optional<std::string> user = names ? names->username : std::nullopt;
    journal::Person person{agent_text::person_display_name(attempt.telegram_user_id, first, user).text,
                           attempt.telegram_user_id, user};
    HLOG_DEBUG(kAgentTarget, "device keys: another device's attempt into the journal",
               {"telegram_user_id", attempt.telegram_user_id}, {"reason", attempt.reason},
               {"kid", attempt.key.text.substr(0, 8)}, {"names_from_record", names.has_value()});
    const std::int64_t at = now_ms(agent);
    auto entry = journal::new_journal_entry(journal::EntryKind::OtherDeviceAttempt, person, std::nullopt, false,
                                            std::nullopt, at);
    entry.reason = journal::cut_refusal_reason(attempt.reason);
    entry.attempt_key = journal::cut_name(attempt.key.text);
    journal::append_journal_event(*agent.journal, std::move(entry), at);
}

void party_change(Agent& agent, const PartyDelegation& delegation, PartyChange change, bool strict,
                  std::optional<PartyLeftBy> left_by) {
    const PersonName leader =
        agent_text::format_person_label(delegation.leader_user, delegation.leader_first_name, delegation.leader_username);
    const journal::EntryKind kind = change == PartyChange::Added           ? journal::EntryKind::PartyAdded
                                    : change == PartyChange::LeaderChanged ? journal::EntryKind::PartyLeader
                                                                           : journal::EntryKind::PartyLeft;
    std::string_view left_text = "-";
    if (change == PartyChange::Left) {
        left_text = !left_by                              ? "unknown"
                    : *left_by == PartyLeftBy::Pc         ? "pc"
                    : *left_by == PartyLeftBy::Server     ? "server"
                                                          : "signer_removed";
    }
    HLOG_INFO(kAgentTarget, "party: a change of the PC's parties, journaled and told", {"party", delegation.party_id},
              {"kind", journal::entry_kind_text(kind)}, {"left_by", left_text},
              {"leader", delegation.leader_key.text.substr(0, 8)});
    const std::string shown = party_display_name(delegation.party);
    if (agent.journal) {
        journal::Person person;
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
            case PartyChange::Left: break;
        }
        return PartyEvent{PartyEvent::Left{left_by}};
    }();
    emit_agent_event(agent, OrchestratorEvent{OrchestratorEvent::Party{shown, std::move(event)}});
}

}  // namespace halvern::core::agent

namespace halvern::core::agent {

namespace {

std::string event_label(const AdmissionKeyEvent& event) {
    return std::visit(base::Overload{
                          [](const AdmissionKeyEvent::KeyAdded& e) { return "key_added:" + e.key.text.substr(0, 8); },
                          [](const AdmissionKeyEvent::KeyReplaced&) { return std::string("key_replaced"); },
                          [](const AdmissionKeyEvent::RecoverAttempt&) { return std::string("recover_attempt"); },
                          [](const AdmissionKeyEvent::FirstUseProbe&) { return std::string("first_use_probe"); },
                          [](const AdmissionKeyEvent::PartyDeviceLimit&) { return std::string("party_device_limit"); },
                      },
                      event.v);
}

bool readable(DeviceKeyStore* store) { return store && store->loaded() && !store->damaged(); }

journal::Person person_of(const KeyRecord& record) {
    return journal::Person{
        agent_text::person_display_name(record.telegram_user_id, record.first_name, record.username).text,
        record.telegram_user_id, record.username};
}

}  // namespace

void new_device_toast(Agent& agent, const KeyRecord& record, std::string_view ground, bool guest_new_device,
                      const TrustedDevice& trusted_device, const std::optional<TrustedDevice>& by_device) {
    std::optional<DeviceTrust> how;
    if (ground == "grant" && guest_new_device) how = DeviceTrust{DeviceTrust::OwnerAllowed{}};
    if (ground == "endorse") how = DeviceTrust{DeviceTrust::Endorsed{by_device}};
    if (!how) {
        HLOG_DEBUG(kAgentTarget,
                   fmt::format("device keys: no new-device toast for this ground ({})",
                               ground == "grant" ? "a new guest: «Новый гость» comes from binding_added"
                                                 : "the person at the PC did it, or nothing new to tell"),
                   {"ground", ground}, {"guest_new_device", guest_new_device});
        return;
    }
    PersonName label = agent_text::format_person_label(record.telegram_user_id, record.first_name, record.username);
    HLOG_DEBUG(kAgentTarget, "device keys: new-device toast due (after the write)",
               {"telegram_user_id", record.telegram_user_id}, {"ground", ground},
               {"guest_new_device", guest_new_device}, {"vouching_device_known", by_device.has_value()},
               {"name_source", agent_text::name_source_text(label.source)},
               {"listeners", static_cast<std::uint64_t>(agent.events.receiver_count())});
    emit_agent_event(agent, OrchestratorEvent{OrchestratorEvent::NewTrustedDevice{
                                record.telegram_user_id, std::move(label), trusted_device, std::move(*how)}});
}

void journal_admission_event(Agent& agent, const AdmissionKeyEvent& event) {
    const std::string label = event_label(event);
    // Recovery attempts and first-use probes are not journalled.
    if (std::holds_alternative<AdmissionKeyEvent::RecoverAttempt>(event.v) ||
        std::holds_alternative<AdmissionKeyEvent::FirstUseProbe>(event.v)) {
        HLOG_INFO(kAgentTarget, "device keys: an event with no journal kind", {"event", label});
        return;
    }
    // A party's device limit.
    if (const auto* limit = std::get_if<AdmissionKeyEvent::PartyDeviceLimit>(&event.v)) {
        auto text = readable(agent.key_store) ? agent.key_store->delegation_text(limit->party_id) : std::nullopt;
        if (!text) {
            HLOG_WARN(kAgentTarget,
                      "party: a member's device past the limit for a party the PC is in no more; not told",
                      {"party", limit->party_id}, {"telegram_user_id", limit->telegram_user_id});
            return;
        }
        HLOG_INFO(kAgentTarget, "party: a member's device past the list's limit; told (no journal words for it)",
                  {"party", limit->party_id}, {"telegram_user_id", limit->telegram_user_id});
        emit_agent_event(agent, OrchestratorEvent{OrchestratorEvent::Party{
                                    party_display_name(*text),
                                    PartyEvent{PartyEvent::DeviceLimit{limit->telegram_user_id}}}});
        return;
    }
    // A key added or replaced.
    const auto* added = std::get_if<AdmissionKeyEvent::KeyAdded>(&event.v);
    const text::KeyId& key = added ? added->key : std::get<AdmissionKeyEvent::KeyReplaced>(event.v).key;
    const std::string ground = added ? added->ground : std::string("recover");
    const bool guest_new_device = added && added->guest_new_device;
    const bool found = agent.key_store && agent.key_store->loaded();
    auto record = found ? agent.key_store->active_record(key) : std::nullopt;
    if (!record) {
        HLOG_WARN(kAgentTarget,
                  "device keys: the key of a journal event is not active in the list; not written, no toast",
                  {"event", label}, {"kid", key.text.substr(0, 8)}, {"found", found});
        return;
    }
    // The device, and the one it replaces.
    const TrustedDevice device{record->device_kind, record->platform, ground};
    std::optional<TrustedDevice> by_device;
    if (added && added->vouching) {
        if (auto vouching = agent.key_store->active_record(*added->vouching)) {
            by_device = TrustedDevice{vouching->device_kind, vouching->platform, vouching->source};
        }
    }
    const std::int64_t at = now_ms(agent);
    // 5. A party member's device.
    if (added && record->source == "party") {
        const std::string party_id = record->party_id.value_or(std::string());
        auto text = readable(agent.key_store) ? agent.key_store->delegation_text(party_id) : std::nullopt;
        if (!text) {
            HLOG_WARN(kAgentTarget, "party: a member's key landed for a party the PC is in no more; not journaled",
                      {"party", party_id});
            return;
        }
        const std::string shown = party_display_name(*text);
        HLOG_DEBUG(kAgentTarget,
                   guest_new_device ? std::string("party: a member's device landed; journaled")
                                    : std::string("party: a member's device landed; journaled and told"),
                   {"party", party_id}, {"telegram_user_id", record->telegram_user_id},
                   {"guest_new_device", guest_new_device});
        if (!guest_new_device) {
            emit_agent_event(agent, OrchestratorEvent{OrchestratorEvent::Party{
                                        shown, PartyEvent{PartyEvent::Guest{
                                                   record->telegram_user_id,
                                                   agent_text::format_person_label(record->telegram_user_id,
                                                                                   record->first_name,
                                                                                   record->username)}}}});
        }
        if (agent.journal) {
            auto entry = journal::new_journal_entry(
                guest_new_device ? journal::EntryKind::DeviceAdded : journal::EntryKind::PartyGuest, person_of(*record),
                device, guest_new_device, std::nullopt, at);
            entry.party = journal::cut_name(shown);
            journal::append_journal_event(*agent.journal, std::move(entry), at);
        }
        return;
    }
    // The new device's toast, then the journal's entry.
    if (added) new_device_toast(agent, *record, ground, guest_new_device, device, by_device);
    if (!agent.journal) {
        HLOG_DEBUG(kAgentTarget, "device keys: no journal (the CLI)", {"event", label});
        return;
    }
    HLOG_DEBUG(kAgentTarget, "device keys: journal entry after the write",
               {"kind", added ? "device_added" : "key_restored"}, {"kid", key.text.substr(0, 8)}, {"ground", ground},
               {"guest_new_device", guest_new_device}, {"vouched", added && added->vouching.has_value()},
               {"vouching_device_known", by_device.has_value()});
    if (added) {
        journal::append_journal_event(*agent.journal,
                                      journal::new_journal_entry(journal::EntryKind::DeviceAdded, person_of(*record),
                                                                 device, guest_new_device, by_device, at),
                                      at);
    } else {
        journal::write_trusted_event(*agent.journal, journal::EntryKind::KeyRestored, person_of(*record), device, at);
    }
}

}  // namespace halvern::core::agent
