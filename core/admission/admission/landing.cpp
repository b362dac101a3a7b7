/*
 * Finishes a session that waited while its key's change was written to the list. The outcome is
 * judged by the admission mode now, not the one at queue time, and turns into a verdict and a
 * choice to go on or to refuse. Going on updates the session's entry in Admission::requested in
 * place; refusing removes it. Both ways pass on the session's window count and return a
 * LandingResult.
 */
#include "core/admission/admission/landing.hpp"

#include "base/log/log.hpp"
#include "core/admission/trusted/records.hpp"

namespace halvern::core::admission {

namespace {

using Code = vk::StoreRefusal::Code;

// Scans the loaded list. Null means no list or no such record, and the caller then goes on without
// the person's names.
const vk::ListedKey* listed_record(const vk::ViewerKeyStore& store, const vk::KeyId& key) {
    const vk::KeyList* list = store.loaded();
    if (list == nullptr) return nullptr;
    for (const vk::ListedKey& k : list->keys) {
        if (same_key(k.key.key_id, key)) return &k;
    }
    return nullptr;
}

LandingResult refuse(Admission& a, std::string_view session, Verdict v, std::string_view reason, AdmissionMode mode) {
    // The entry may be gone already; in that case the window count is not handed on again.
    if (auto it = a.requested.find(session); it != a.requested.end()) {
        a.requested.erase(it);
        a.hand_on_window_count(session);
    }
    // The verdict can be a success here, for instance "signed" for a key that landed after its
    // session had left `requested`. It must not go out as such with a refused session.
    v = unbound_if_success(std::move(v), mode);
    HLOG_DEBUG(kAdmissionTarget, "admission: the key's change landed; the session is refused", {"session", session},
               {"verdict", v.code}, {"reason", reason}, {"detail", v.detail.value_or("-")}, {"mode", mode_name(mode)});
    LandingResult r;
    r.session = std::string(session);
    r.verdict = std::move(v);
    r.mode = mode;
    return r;
}

}  // namespace

Verdict ground_refused_at_write(const vk::StoreRefusal& refusal, std::string_view ground,
                                const vk::ViewerKeyStore* store, const vk::KeyId& offered) {
    const GroundRefusal mapped = verdict_for_refusal(refusal, ground);
    // Refusals that count as "no ground" give way to the key's own state: if the key is now on
    // record as removed, key_revoked is the answer. A null store skips this and keeps the mapped
    // verdict.
    if (store != nullptr && counts_as_no_ground(ground, mapped)) {
        const vk::KeyLookup looked = vk::lookup_key(*store, key_of_id(offered));
        if (std::holds_alternative<vk::KeyLookup::Removed>(looked.answer)) {
            HLOG_DEBUG(kAdmissionTarget,
                       "admission: the ground refused at its write for a reason from the «no ground» list, on a key "
                       "with a removed record now: no ground there, key_revoked",
                       {"kid", vk::short_kid(offered.text)}, {"ground", ground}, {"reason", refusal.code_name()},
                       {"error", refusal.display()});
            return verdict("key_revoked");
        }
    }
    return mapped.verdict;
}

LandingResult on_key_write_landed(Admission& a, const vk::ViewerKeyStore& store, const KeyWriteLanding& in) {
    const AdmissionMode mode = trusted::admission_mode(&store);
    const std::string_view session = in.session;
    if (mode != in.decided_in) {
        HLOG_DEBUG(kAdmissionTarget, "admission: the mode changed while the key's change was queued; decided on the mode now",
                   {"session", session}, {"decided_in", mode_name(in.decided_in)}, {"now", mode_name(mode)});
    }
    // The key turned active by another path: its record decides.
    if (in.refusal && in.refusal->code == Code::AlreadyActive && in.refusal->text == in.offered.text &&
        store.loaded() != nullptr) {
        const vk::KeyLookup looked = vk::lookup_key(store, key_of_id(in.offered));
        if (const auto* active = std::get_if<vk::KeyLookup::Active>(&looked.answer);
            active != nullptr && same_key(active->key->key.key_id, in.offered)) {
            const vk::ListedKey& rec = *active->key;
            HLOG_DEBUG(kAdmissionTarget,
                       "admission: the key became active while its change was queued; the existing record decides",
                       {"session", session}, {"kid", vk::short_kid(in.offered.text)},
                       {"user_id", rec.person.telegram_user_id}, {"unconfirmed", rec.unconfirmed});
            // The call is repeated as if the existing record had just landed. Clearing the refusal
            // keeps this branch from being entered again, so the recursion is one level deep.
            // Setting decided_in avoids a second mode-change line.
            KeyWriteLanding again = in;
            again.decided_in = mode;
            again.refusal.reset();
            again.landed = LandedKey{rec.key.key_id, rec.person.telegram_user_id, rec.role, rec.unconfirmed};
            return on_key_write_landed(a, store, again);
        }
    }

    Verdict v;
    bool go_on = false;
    std::string reason;
    if (in.landed) {
        v = in.landed->unconfirmed ? verdict("key_unconfirmed") : verdict("signed");
        // In strict mode a confirmed key is enough and an unconfirmed one never goes on. In the
        // other mode binding_admits decides for both.
        go_on = mode == AdmissionMode::Strict ? !in.landed->unconfirmed : in.binding_admits;
        reason = in.landed->unconfirmed ? "unconfirmed" : "confirmed";
    } else if (in.refusal) {
        v = ground_refused_at_write(*in.refusal, in.ground.value_or(""), store.loaded() ? &store : nullptr,
                                    in.offered);
        // The damage showed while writing, so the mapped detail is replaced by write_failed.
        if (v.code == "key_list_damaged") v.detail = "write_failed";
        // A refused key can still leave the session running, but only in observe mode, with an
        // undamaged list and a binding that admits it.
        go_on = mode == AdmissionMode::Observe && v.code != "key_list_damaged" && in.binding_admits;
        reason = in.refusal->code_name();
    } else {
        HLOG_WARN(kAdmissionTarget, "admission: a waiting session's change landed with no key; refused key_list_damaged:write_failed",
                  {"session", session});
        return refuse(a, session, verdict("key_list_damaged", "write_failed"), "no_key", mode);
    }
    auto found = a.requested.find(session);
    // A landed key does not help a session that is no longer waiting; it is refused while the key
    // stays listed.
    if (!go_on || found == a.requested.end()) return refuse(a, session, std::move(v), reason, mode);

    RequestedSession& entry = found->second;
    entry.admitted = true;
    entry.waits_for.reset();
    entry.verdict = v;
    LandingResult r;
    r.session = std::string(session);
    r.go_on = true;
    r.mode = mode;
    r.ground = in.ground;
    if (in.landed) {
        SessionPerson person{in.landed->telegram_user_id, std::nullopt, std::nullopt, in.landed->role, true};
        if (const vk::ListedKey* rec = listed_record(store, in.landed->key_id)) {
            person.first_name = rec->person.first_name;
            person.username = rec->person.username;
        }
        // Keeps the nonce of the earlier proof when there is one and takes the key id from the
        // landed key.
        entry.proved = ProvedKey{in.landed->key_id, entry.proved ? entry.proved->nonce : vk::Nonce{}};
        entry.decided = person;
        r.key_id = in.landed->key_id;
        r.keyed = true;
    } else {
        // Without a landed key nothing is proved, so the session falls back to the person it asked
        // for.
        entry.proved.reset();
        entry.decided = entry.requested;
    }
    // Only an owner with a landed, confirmed key is left uncounted. The flag is set before the
    // window count is handed on.
    entry.counts = !(v == verdict("signed") && entry.decided.role == vk::Role::Owner && r.keyed);
    r.person = entry.decided;
    r.verdict = v;
    // `entry` is read again below, so this call must leave the session in `requested`.
    a.hand_on_window_count(session);
    HLOG_DEBUG(kAdmissionTarget, "admission: the key's change landed; the session goes on with the final result",
               {"session", session}, {"verdict", v.code}, {"detail", v.detail.value_or("-")}, {"keyed", r.keyed},
               {"user_id", entry.decided.telegram_user_id}, {"role", role_text(entry.decided.role)},
               {"counts", entry.counts}, {"mode", mode_name(mode)});
    return r;
}

}  // namespace halvern::core::admission
