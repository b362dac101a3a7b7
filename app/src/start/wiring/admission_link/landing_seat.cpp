// The seat's landing side: a landed viewer-key change settled against the
// admission's pending change of its ticket, and what that means for the
// journal, the sessions and the session that waited on it.

#include <fmt/core.h>

#include "app/src/start/wiring/admission_link/agent_admission.hpp"
#include "base/log/log.hpp"
#include "core/admission/admission/landing.hpp"
#include "core/admission/admission/pairing.hpp"
#include "core/admission/trusted/records.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"

namespace halvern::core::admission {

namespace {

using Code = vk::StoreRefusal::Code;

std::optional<LandedKey> landed_key(const vk::ViewerKeyStore& store, const vk::KeyId& key) {
    const vk::ListedKey* rec = working_record(store, key);
    if (rec == nullptr) return std::nullopt;
    return LandedKey{rec->key.key_id, rec->person.telegram_user_id, rec->role, rec->unconfirmed};
}

// What the orchestrator reads of an ended admission change.
agent::LandedChange landed_change(const vk::ViewerKeyStore* store, trusted::AdmissionResult r) {
    agent::LandedChange out;
    out.ticket = r.ticket;
    out.slow = r.still_in_flight;
    if (r.refusal) {
        out.outcome = std::move(*r.refusal);
        return out;
    }
    auto digest_of = [&](const vk::KeyId& key) {
        std::array<std::uint8_t, 32> digest{};
        if (store == nullptr || store->loaded() == nullptr) return digest;
        for (const vk::ListedKey& k : store->loaded()->keys) {
            if (k.key.key_id == key) digest = vk::sha256_of_pieces({k.key.spki});
        }
        return digest;
    };
    if (r.added) {
        out.outcome = agent::LandedChange::KeyAdded{r.added->kid,           digest_of(r.added->kid),
                                                    r.added->user_id,       r.added->unconfirmed,
                                                    r.added->rpk_dropped, r.added->known_person};
    } else if (r.recovered) {
        out.outcome = agent::LandedChange::KeyRestored{r.recovered->kid, digest_of(r.recovered->kid),
                                                       r.recovered->replaced};
    }
    return out;
}

// Made in its place: moving a whole event into the list, GCC 12 takes the
// variant's other alternatives for uninitialised.
void journal_key_added(std::vector<AdmissionKeyEvent>& events, AdmissionKeyEvent::KeyAdded added) {
    events.emplace_back(std::move(added));
}

}  // namespace

std::vector<agent::LandedChange> AgentAdmission::take_landed_changes() {
    std::vector<agent::LandedChange> out;
    for (trusted::AdmissionResult& r : std::exchange(trusted_.ended_admissions, {})) {
        out.push_back(landed_change(trusted_.store, std::move(r)));
    }
    return out;
}

std::vector<trusted::PartyAck> AgentAdmission::take_party_acks() { return std::exchange(trusted_.party_acks_due, {}); }

agent::LandingEffects AgentAdmission::settle_admission_landing(const agent::LandedChange& landed) {
    agent::LandingEffects effects;
    auto found = admission_.waiting_writes.find(landed.ticket);
    if (found == admission_.waiting_writes.end()) {
        HLOG_DEBUG(kAdmissionTarget, "admission: a landed change nobody waits for (a touch)", {"ticket", landed.ticket});
        return effects;
    }
    if (landed.slow) {
        WaitingWrite& w = found->second;
        if (!w.session || w.refused_slow) return effects;
        w.refused_slow = true;
        auto entry = admission_.requested.find(*w.session);
        if (entry == admission_.requested.end() || entry->second.waits_for != landed.ticket) {
            HLOG_DEBUG(kAdmissionTarget,
                       "admission: the key's write outlived its limit; its session is gone already (nothing to answer)",
                       {"session", *w.session}, {"ticket", landed.ticket});
            return effects;
        }
        admission_.requested.erase(entry);
        HLOG_WARN(kAdmissionTarget,
                  "admission: the key's write outlived its limit; the session is refused "
                  "key_list_damaged:write_failed (the write lands later)",
                  {"session", *w.session}, {"ticket", landed.ticket});
        effects.decision =
            agent::LandingEffects::SessionDecision{*w.session, verdict("key_list_damaged", "write_failed"), false, {}};
        admission_.hand_on_window_count();
        return effects;
    }

    WaitingWrite w = std::move(found->second);
    admission_.waiting_writes.erase(found);
    const std::string ground = w.ground.empty() ? std::string("pair") : w.ground;
    vk::ViewerKeyStore* store = trusted_.store;
    std::optional<vk::StoreRefusal> refused;
    std::optional<LandedKey> key;

    if (const auto* r = std::get_if<vk::StoreRefusal>(&landed.outcome)) {
        refused = *r;
        HLOG_DEBUG(kAdmissionTarget, fmt::format("admission: the key's change was not installed ({})", r->code_name()),
                   {"ticket", landed.ticket}, {"reason", r->display()});
        if (w.held && store != nullptr) {
            const Verdict v = ground_refused_at_write(*r, ground, store->loaded() ? store : nullptr, w.key_id);
            const bool counts = r->code != Code::AlreadyActive &&
                                (v.code == "admit_refused" || (v.code == "key_unknown" && !v.detail));
            HLOG_DEBUG(kAdmissionTarget,
                       fmt::format("admission: the held attempt's key refused at the queue's turn: {}",
                                   counts ? "another device's attempt" : "no attempt"),
                       {"user_id", w.held->attempt.telegram_user_id}, {"kid", vk::short_kid(w.key_id.text)},
                       {"reason", r->code_name()}, {"verdict", v.code}, {"detail", v.detail.value_or("-")},
                       {"counts", counts});
            if (counts) {
                auto item = vk::note_attempt(store, w.bound, w.held->attempt, vk::RefusalVerdict{v.code, v.detail},
                                             [](std::int64_t, const vk::KeyId&, bool, std::int64_t) {});
                const vk::KeyList* list = store->loaded();
                const bool unsaved = list != nullptr && list->notes != store->written_notes;
                HLOG_DEBUG(kAdmissionTarget,
                           fmt::format("admission: the notes {}", unsaved ? "are not in the file: a write of them queued"
                                                                          : "are in the file: nothing queued"),
                           {"why", "an attempt refused at the queue's turn"}, {"unsaved", unsaved});
                if (unsaved) trusted::queue_admission_change(trusted_, admission_.take_ticket(), vk::admission_change::Notes{});
                if (item) {
                    if (auto journaled = journal_attempt(admission_, std::move(*item), agent_now_())) {
                        effects.attempts.push_back(
                            {journaled->key, journaled->refusal, journaled->telegram_user_id});
                    }
                }
            }
        }
    } else if (const auto* added = std::get_if<agent::LandedChange::KeyAdded>(&landed.outcome)) {
        const bool guest_new_device = (ground == "grant" || ground == "party") && added->guest_new_device;
        HLOG_DEBUG(kAdmissionTarget,
                   fmt::format("admission: a key landed; journal {}", guest_new_device ? "a known guest's new device"
                                                                                       : "a new key"),
                   {"ticket", landed.ticket}, {"kid", vk::short_kid(added->key_id.text)}, {"ground", ground},
                   {"user_id", added->telegram_user_id}, {"unconfirmed", added->unconfirmed},
                   {"guest_new_device", guest_new_device});
        effects.journal_events.push_back(
            AdmissionKeyEvent{AdmissionKeyEvent::KeyAdded{added->key_id, ground, std::nullopt, guest_new_device}});
        if (!w.session) {
            effects.listed_pairing_key =
                agent::LandingEffects::ListedPairKey{added->key_id, added->unconfirmed, !added->rpk_dropped};
        }
        const vk::ListedKey* rec = store != nullptr ? working_record(*store, added->key_id) : nullptr;
        key = LandedKey{added->key_id, added->telegram_user_id, rec != nullptr ? rec->role : vk::Role::Guest,
                        added->unconfirmed};
    } else if (const auto* restored = std::get_if<agent::LandedChange::KeyRestored>(&landed.outcome)) {
        journal_key_added(effects.journal_events,
                          AdmissionKeyEvent::KeyAdded{restored->key_id, ground, std::nullopt, false});
        for (auto& ended : end_sessions_of_removed_keys(admission_, restored->removed)) {
            effects.sessions_to_end.push_back({std::move(ended.session), ended.verdict.code, ended.verdict.detail});
        }
        if (store != nullptr) key = landed_key(*store, restored->key_id);
    } else if (store != nullptr) {
        // Installed with nothing more: the offered key's record, when active,
        // is what landed.
        key = landed_key(*store, w.key_id);
    }

    if (w.session && !w.refused_slow) {
        auto entry = admission_.requested.find(*w.session);
        if (entry != admission_.requested.end() && entry->second.waits_for == landed.ticket && store != nullptr) {
            KeyWriteLanding in;
            in.session = *w.session;
            in.decided_in = w.mode;
            in.binding_admits = w.bound;
            in.offered = w.key_id;
            in.ground = ground;
            in.landed = key;
            in.refusal = refused;
            LandingResult r = on_key_write_landed(admission_, *store, in);
            // The viewer hears how its key was judged, and by which ground
            // an admitted key came.
            const std::optional<std::string_view> admit =
                r.go_on ? std::optional<std::string_view>(ground) : std::nullopt;
            effects.decision = agent::LandingEffects::SessionDecision{
                r.session, r.verdict, r.go_on,
                key_status_text(w.key_id, r.verdict, admit, trusted::admission_mode(store))};
            effects.decision->note = r.note;
            if (r.go_on && r.key_id) {
                // The journal keeps the device as the list now records it.
                const vk::KeyLookup looked = vk::lookup_key(*store, key_of_id(*r.key_id));
                if (const auto* active = std::get_if<vk::KeyLookup::Active>(&looked.answer)) {
                    effects.decision->trusted_device = trusted::trusted_device(*active->key);
                }
            }
        } else {
            HLOG_DEBUG(kAdmissionTarget,
                       "admission: the key's change landed after its session ended (or for an earlier session of the "
                       "same id); nothing to answer (the key's own events stand)",
                       {"session", *w.session}, {"ticket", landed.ticket},
                       {"known", entry != admission_.requested.end()});
        }
    }
    admission_.hand_on_window_count();
    return effects;
}

}  // namespace halvern::core::admission
