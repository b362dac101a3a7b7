/*
 * Spreads the full binding list into the admission's and the trusted devices' copies, and turns
 * one person's removal into denied guest keys plus a queued operation. A new list replaces the
 * admission's map first, then the owner set, and then the connection's current list if there is
 * one. A removal changes the store's memory before anything is queued, and the trusted queue is
 * run last. Owners are left alone throughout: a removal that meets one returns before changing any
 * state.
 */
#include "core/admission/admission/bindings.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace halvern::core::admission {

namespace {

using trusted::kTrustedTarget;
using trusted::QueuedOp;

const char* by_name(vk::RemovalBy by) { return by == vk::RemovalBy::Pc ? "pc" : "server"; }

// The person appears in the list: a key, an attempt or a recent tombstone.
bool known_person(const vk::KeyList& list, std::int64_t user, std::int64_t now_unix_ms) {
    if (std::any_of(list.keys.begin(), list.keys.end(),
                    [&](const vk::ListedKey& k) { return k.person.telegram_user_id == user; })) {
        return true;
    }
    if (std::any_of(list.notes.attempts.begin(), list.notes.attempts.end(),
                    [&](const vk::Attempt& a) { return a.telegram_user_id == user; })) {
        return true;
    }
    // The age limit is inclusive: a tombstone exactly 2,592,000,000 ms old still makes the person
    // known, one a millisecond older does not. A tombstone stamped later than now gives a negative
    // age and counts too.
    return std::any_of(list.tombstones.begin(), list.tombstones.end(), [&](const vk::RemovedKey& t) {
        return t.telegram_user_id == user && now_unix_ms - t.at <= kKnownTombstoneMs;
    });
}

// The queued removal of this person by this side.
QueuedOp* queued_removal(trusted::TrustedState& s, std::int64_t user, vk::RemovalBy by) {
    // The two sides never share an entry: a PC removal matches only `RemovePerson`, a server
    // removal only a `RemoveGuest` with `by_server` set. The result points at the queue's own
    // element, so a caller can add keys to it in place.
    for (QueuedOp& q : s.queue) {
        if (by == vk::RemovalBy::Pc) {
            if (const auto* p = std::get_if<trusted::op::RemovePerson>(&q.op); p && p->telegram_user_id == user) {
                return &q;
            }
        } else if (const auto* g = std::get_if<trusted::op::RemoveGuest>(&q.op);
                   g && g->by_server && g->telegram_user_id == user) {
            return &q;
        }
    }
    return nullptr;
}

// Must build the same operation that `queued_removal` looks for; otherwise a repeated removal
// would miss the first one and queue a second.
trusted::TrustedOp removal_op(std::int64_t user, vk::RemovalBy by) {
    if (by == vk::RemovalBy::Pc) return trusted::op::RemovePerson{user};
    return trusted::op::RemoveGuest{user, true};
}

}  // namespace

void bindings_changed(Admission& a, trusted::TrustedState& t, AdmissionNeighbours& n, std::string_view why) {
    const std::vector<Binding> bindings = n.pc_bindings();
    n.game_roles_changed(bindings, why);
    std::map<std::int64_t, bool> people;
    // Any role other than Owner sets the guest flag, so the flag is false for owners alone.
    for (const Binding& b : bindings) people[b.telegram_user_id] = b.role != vk::Role::Owner;
    a.bound_people = people;
    HLOG_DEBUG(kAdmissionTarget, "admission: the PC's bindings (the server's word)", {"bound", people.size()},
               {"why", why});
    // Runs before the check below, so the bound owners follow the bindings even when this
    // connection has no current list.
    owners_changed(t, people);
    if (!t.current_list) {
        HLOG_DEBUG(kTrustedTarget,
                   "trusted devices: bindings with no agent_ready on this connection (or after its link went): no "
                   "current list made of them",
                   {"why", why});
        return;
    }
    if (*t.current_list != people) {
        HLOG_DEBUG(kTrustedTarget, "trusted devices: the current binding list changed", {"bound", people.size()},
                   {"was", t.current_list->size()});
        t.current_list = std::move(people);
    }
}

// Compares only the set of owners. Going from {1: false, 2: true} to {1: false, 3: true} leaves
// the owners at {1}, so nothing is published; turning 3's flag to false gives {1, 3} and publishes
// a view.
void owners_changed(trusted::TrustedState& t, const std::map<std::int64_t, bool>& bound_people) {
    std::set<std::int64_t> owners;
    for (const auto& [user, guest] : bound_people) {
        if (!guest) owners.insert(user);
    }
    if (owners == t.bound_owners) return;
    HLOG_DEBUG(kTrustedTarget, "trusted devices: the bound owners changed (the second step of «Разрешить»)",
               {"owners", owners.size()});
    t.bound_owners = std::move(owners);
    trusted::publish_view(t, "bound owners");
}

bool person_unbound(trusted::TrustedState& t, std::int64_t user, std::optional<vk::Role> role, vk::RemovalBy by,
                    std::uint64_t counting, std::int64_t now_unix_ms) {
    vk::ViewerKeyStore* store = t.store;
    const vk::KeyList* list = store != nullptr ? store->loaded() : nullptr;
    if (list == nullptr) {
        HLOG_DEBUG(kAdmissionTarget, "admission: a person removed; no list here", {"user_id", user}, {"by", by_name(by)});
        return false;
    }
    // None here means the list could not be read, which differs from a person without keys.
    // `owner_key` is then false, so it cannot stop the removal.
    const auto keys = vk::person_keys(*store, user);
    const bool owner_key = keys && !keys->owner_working.empty();
    const bool owner_by_binding = role == vk::Role::Owner;
    // A role given by the caller is enough to make the person known; the list is searched only
    // when the role is absent.
    const bool known = role.has_value() || known_person(*list, user, now_unix_ms);
    // One working owner-role key protects the person even if the binding says Guest: their guest
    // keys then stay as well, and the caller gets false.
    if (!known || owner_by_binding || owner_key) {
        HLOG_DEBUG(kAdmissionTarget,
                   "admission: a person removed: nothing of theirs is touched (the owner, a working owner-role key, or "
                   "a person the PC does not know)",
                   {"user_id", user}, {"by", by_name(by)}, {"owner_by_binding", owner_by_binding},
                   {"owner_key", owner_key}, {"known", known});
        return false;
    }
    trusted::sessions_changed(t, counting);
    const vk::Origin origin = by == vk::RemovalBy::Pc ? vk::Origin{vk::origin::Pc{}} : vk::Origin{vk::origin::Server{}};
    if (!keys) {
        HLOG_DEBUG(kTrustedTarget,
                   "trusted devices: a guest unbound while the list is unusable (the list cannot be read): nothing "
                   "changed or kept; the rule decides after the repair",
                   {"telegram_user_id", user}, {"by", by_name(by)});
    } else {
        // Refers to the local `keys` rather than the store's list, so the ids can still be used
        // after the store calls below.
        const std::vector<vk::KeyId>& guest = keys->guest_all;
        HLOG_DEBUG(vk::kStoreTarget, "viewer keys: a guest unbound: their guest-role keys denied at once",
                   {"user_id", user}, {"by", by_name(by)}, {"kids", vk::kids_text(guest)},
                   {"owner_keys_stay", !keys->owner_all.empty()});
        if (!guest.empty()) {
            vk::deny_now(*store, guest);
            vk::carry_pending_removals(*store, guest, origin, now_unix_ms);
            vk::note_person_removed(*store, user, "a removed person's guest keys leave");
        }
        // Looked up before anything is enqueued, so a match is always an earlier removal of the
        // same person by the same side.
        QueuedOp* merged = queued_removal(t, user, by);
        if (!guest.empty()) {
            HLOG_INFO(kTrustedTarget,
                      fmt::format("trusted devices: a guest unbound ({}); their guest keys are denied and carried "
                                  "(their owner-role keys stay), and a write of memory queued",
                                  by == vk::RemovalBy::Pc ? "at the PC, origin pc" : "on the server, origin server"),
                      {"telegram_user_id", user}, {"keys", guest.size()}, {"owner_keys_stay", !keys->owner_all.empty()},
                      {"by", by_name(by)}, {"merged", merged != nullptr});
            if (merged != nullptr) {
                // Adds only the ids the waiting operation lacks: queued {A, B} with guest keys {B,
                // C} becomes {A, B, C}.
                for (const vk::KeyId& k : guest) {
                    if (std::find(merged->keys.begin(), merged->keys.end(), k) == merged->keys.end()) {
                        merged->keys.push_back(k);
                    }
                }
            } else {
                trusted::enqueue_op(t, QueuedOp{std::nullopt, guest, removal_op(user, by), 0});
            }
        } else {
            // With no guest key to deny, a write is still needed if the notes in memory differ
            // from those last written. The operation is then queued with an empty key list, unless
            // a removal by this side is already waiting.
            const vk::KeyList* now = store->loaded();
            const bool unsaved = now != nullptr && now->notes != store->written_notes;
            const bool queued = unsaved && merged == nullptr;
            HLOG_DEBUG(kTrustedTarget,
                       queued ? "trusted devices: a guest unbound with no guest key in the list; nothing to remove "
                                "now; the removal's write of memory queued"
                              : "trusted devices: a guest unbound with no guest key in the list; nothing to remove now",
                       {"telegram_user_id", user}, {"admission_changes", t.admissions.size()}, {"unsaved", unsaved},
                       {"queued", queued});
            if (queued) trusted::enqueue_op(t, QueuedOp{std::nullopt, {}, removal_op(user, by), 0});
        }
    }
    // Reached on every path past the owner check, including an unreadable list and a removal that
    // queued nothing, so operations already waiting get a run too. True is returned in those cases
    // as well.
    trusted::run_trusted_op(t);
    HLOG_DEBUG(kAdmissionTarget, "admission: a person's removal decided in memory (guest keys denied); one write takes it",
               {"user_id", user}, {"by", by_name(by)});
    return true;
}

}  // namespace halvern::core::admission
