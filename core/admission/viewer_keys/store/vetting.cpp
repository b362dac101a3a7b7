/*
 * Turns a new key and the ground it offers into either a refusal or a complete changed copy of the
 * loaded list, leaving the store itself as it was. check_add first settles what a listed key or a
 * tombstone with the same id means for the ground, then the branch of that ground fills a Decided,
 * and the shared checks after it work on that result alone. A listed key normally ends the add,
 * except that an owner's pairing can raise his own guest record in place. Otherwise the copy loses
 * the lifted tombstone, is measured for room, takes the spent ids and gets the new record, in that
 * order. Signing keys must be listed and also pass is_denied, because a key can be denied while it
 * is still in the list.
 */
#include "core/admission/viewer_keys/store/vetting.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/admission/viewer_keys/store/tree.hpp"

namespace halvern::core::viewer_keys {

namespace {

using Code = StoreRefusal::Code;

// These limits are applied in check_room alone, before the new record is appended, so the list can
// reach 256 keys but not 257.
constexpr std::size_t kMaxKeys = 256;
constexpr std::size_t kMaxPerPerson = 16;
constexpr std::size_t kMaxTombstones = 4'096;
// A confirmed pairing gets this higher limit: with 5,000 tombstones it still passes, while every
// other ground is refused from 4,096 on.
constexpr std::size_t kMaxTombstonesAtPc = 8'192;
constexpr std::size_t kMaxSpent = 4'096;


// The pointer goes into the list passed in, so it holds only while that list's keys are not
// changed. Denied keys are found too; callers that need a working key must ask is_denied as well.
const ListedKey* listed_of(const KeyList& list, const KeyId& key) {
    for (const ListedKey& k : list.keys) {
        if (k.key.key_id == key) return &k;
    }
    return nullptr;
}

const RemovedKey* tombstone_of(const KeyList& list, const KeyId& key) {
    for (const RemovedKey& t : list.tombstones) {
        if (t.key.key_id == key) return &t;
    }
    return nullptr;
}

// The refusal carries the full key id and the name of what removed the key, so the caller can tell
// a replaced key from one removed in another way.
std::unexpected<StoreRefusal> removed(const KeyId& key, const RemovedKey& t) {
    return std::unexpected(StoreRefusal::removed(key.text, origin_name(t.origin)));
}

std::unexpected<StoreRefusal> refuse(Code code, std::string text = {}) {
    return std::unexpected(StoreRefusal::with(code, std::move(text)));
}

// Looks at listed records only and does not ask whether they are denied, so a denied owner key
// that is still listed keeps its person an owner for the grant checks.
bool owner_key_of(const KeyList& list, std::int64_t user) {
    return std::any_of(list.keys.begin(), list.keys.end(),
                       [&](const ListedKey& k) { return k.person.telegram_user_id == user && k.role == Role::Owner; });
}

// An absent token never equals a present one, so a grant signed without a token is stale on a list
// that has one.
bool token_matches(const KeyList& list, const std::optional<GrantToken>& token) {
    return list.notes.grant_token == token;
}

// What a ground decided before the common checks.
struct Decided {
    Person person;
    Role role = Role::Guest;
    bool unconfirmed = false;
    KeySource source;
    // Pairing and first use leave this empty. The ids go into the list copy only after all checks
    // have passed, so a refused add spends nothing.
    std::vector<std::pair<int, GroundId>> spend_ids;  // 0 endorse, 1 grant, 2 invite
};

}  // namespace

// Searches the vector it is given but takes denial from the store. The first record with the id
// decides: if it is denied the answer is null, the same as for an unknown key.
const ListedKey* find_working_key(const ViewerKeyStore& store, const std::vector<ListedKey>& keys, const KeyId& key) {
    for (const ListedKey& k : keys) {
        if (k.key.key_id == key) return is_denied(store, k) ? nullptr : &k;
    }
    return nullptr;
}

void drop_tombstones_of(KeyList& list, const KeyId& key) {
    std::erase_if(list.tombstones, [&](const RemovedKey& t) { return t.key.key_id == key; });
}

// Both pointers in the result lead into the store's loaded list, so they must not be kept across a
// change of it. The signing key is followed through replacements, which lets a delegation outlive
// a recovery of the owner key that signed it.
std::optional<DelegationSigner> check_delegation_signer(const ViewerKeyStore& store, const GroundId& party_id) {
    const KeyList* list = store.loaded();
    if (list == nullptr) return std::nullopt;
    for (const Delegation& d : list->notes.parties) {
        if (d.party_id != party_id) continue;
        const ListedKey* signer = follow_replacements(*list, d.by);
        if (signer != nullptr && !is_denied(store, *signer)) return DelegationSigner{&d, signer};
        HLOG_DEBUG(kStoreTarget, "viewer keys: the delegation's signing owner key does not work here; no delegation",
                   {"party", party_id.text}, {"by", short_kid(d.by.text)});
        // The first delegation with this party id decides; a later one with the same id is not
        // tried when its signer does not work.
        return std::nullopt;
    }
    return std::nullopt;
}

// Tests the list as it stands before the add and names the first limit that is reached, in the
// order active, per_person, tombstones, spent. The person's count includes denied keys that are
// still listed.
std::expected<void, StoreRefusal> check_room(const KeyList& list, std::int64_t telegram_user_id, std::size_t spends,
                                             bool at_pc) {
    std::size_t of_person = static_cast<std::size_t>(std::count_if(
        list.keys.begin(), list.keys.end(), [&](const ListedKey& k) { return k.person.telegram_user_id == telegram_user_id; }));
    // The three sets share one limit. With 4,095 ids spent, one more makes 4,096 and fits, while a
    // grant that asks for two makes 4,097 and is refused.
    std::size_t spent = list.spent.endorse_ids.size() + list.spent.grant_ids.size() + list.spent.invite_ids.size();
    std::size_t tombstone_limit = at_pc ? kMaxTombstonesAtPc : kMaxTombstones;
    const char* kind = nullptr;
    if (list.keys.size() >= kMaxKeys) {
        kind = "active";
    } else if (of_person >= kMaxPerPerson) {
        kind = "per_person";
    } else if (list.tombstones.size() >= tombstone_limit) {
        kind = "tombstones";
    } else if (spent + spends > kMaxSpent) {
        kind = "spent";
    }
    if (kind == nullptr) return {};
    HLOG_DEBUG(kStoreTarget, "viewer keys: no room for a new key", {"limit", kind}, {"active", list.keys.size()},
               {"of_person", of_person}, {"tombstones", list.tombstones.size()}, {"tombstone_limit", tombstone_limit},
               {"at_pc", at_pc}, {"spent", spent}, {"spends", spends});
    return refuse(Code::Full, kind);
}

// The time goes only into added_at of the new record, so a trial run with 0 reaches the same
// verdict as the real one. The order of the checks fixes which code is returned when several would
// apply.
std::expected<AddPlan, StoreRefusal> check_add(const ViewerKeyStore& store, const NewKey& nk, const AddGround& ground,
                                               std::int64_t now_ms) {
    const KeyList* list = store.loaded();
    if (list == nullptr) return refuse(Code::Damaged);
    const KeyId& id = nk.key.key_id;
    const std::string kid = short_kid(id.text);
    const bool strict = list->trusted_devices_mode;
    if (nk.rpk && nk.rpk->spki == nk.key.spki) return refuse(Code::Invalid, "the recovery key is the device key itself");
    const ListedKey* listed = listed_of(*list, id);
    const RemovedKey* tomb = tombstone_of(*list, id);
    const auto* pair = std::get_if<add_ground::Pair>(&ground);

    if (pair != nullptr) {
        // A listed record takes precedence over a tombstone in naming the key's person. With
        // neither, no one else can hold the key and the pairing goes on.
        bool other = listed != nullptr ? listed->person.telegram_user_id != pair->person.telegram_user_id
                                       : tomb != nullptr && tomb->telegram_user_id != pair->person.telegram_user_id;
        if (other) {
            HLOG_DEBUG(kStoreTarget, "viewer keys: pairing: the key is at another person; it would not be written (key_other_person)",
                       {"kid", kid}, {"state", listed != nullptr ? "active" : "removed"});
            return refuse(Code::OtherPerson, id.text);
        }
    }

    // Set only when the ground is able to lift the tombstone. It is not lifted yet: later checks
    // can still refuse, and the tombstone is dropped only from the copy.
    const RemovedKey* noted = nullptr;
    if (tomb != nullptr) {
        bool by_replacement = std::holds_alternative<origin::Replaced>(tomb->origin);
        // The case numbers are positions in the AddGround variant, so reordering its alternatives
        // would silently give a ground the rules of another.
        switch (ground.index()) {
            case 0:  // pair
                // A confirmed pairing lifts a tombstone of any origin, a replaced key's included.
                // An unconfirmed one lifts none; the mode only changes the code it is refused
                // with.
                if (!pair->unconfirmed) {
                    noted = tomb;
                } else if (strict) {
                    HLOG_DEBUG(kStoreTarget,
                               "viewer keys: a removed key's unconfirmed pairing in strict mode: it would not be "
                               "written (key_unconfirmed)",
                               {"kid", kid});
                    return refuse(Code::KeyUnconfirmed);
                } else {
                    return removed(id, *tomb);
                }
                break;
            case 1:  // endorse
            case 2:  // grant
                // A key that a recovery replaced stays out for endorsements and grants, since its
                // successor already stands in its place.
                if (by_replacement) return removed(id, *tomb);
                noted = tomb;
                break;
            case 4:  // party
                // A party grant can undo only a removal that came from the server; removals of any
                // other origin hold against it.
                if (!std::holds_alternative<origin::Server>(tomb->origin)) return removed(id, *tomb);
                noted = tomb;
                break;
            default:  // first_use
                return removed(id, *tomb);
        }
    }

    Decided d;
    std::size_t spends = 0;
    if (pair != nullptr) {
        auto person = telegram_user_id_in_range(pair->person.first_name, pair->person.username,
                                                pair->person.telegram_user_id);
        if (!person) return std::unexpected(person.error());
        d.person = *person;
        d.role = pair->role;
        d.unconfirmed = pair->unconfirmed;
        d.source = source::Pair{};
    } else if (const auto* e = std::get_if<add_ground::Endorse>(&ground)) {
        const ListedKey* by = listed_of(*list, e->by);
        if (by == nullptr || is_denied(store, *by)) {
            // A signer that is listed but denied is reported as removed, the same as one with a
            // tombstone. Only an id found in neither place is unknown.
            bool removed_signer = by != nullptr || tombstone_of(*list, e->by) != nullptr;
            return refuse(removed_signer ? Code::SignerRemoved : Code::SignerUnknown, e->by.text);
        }
        if (list->spent.endorse_ids.contains(e->endorse_id)) return refuse(Code::Spent, e->endorse_id.text);
        // An endorsement signed before the removal must not undo it, and a tie counts as before:
        // with a removal at 1000, one issued at 1000 is refused and one at 1001 can lift it.
        if (noted != nullptr && noted->at >= e->issued_at) {
            HLOG_DEBUG(kStoreTarget, "viewer keys: the endorse is not later than the key's removal: it returns nothing (key_revoked)",
                       {"kid", kid});
            return removed(id, *noted);
        }
        // The new key is the signer's own further device, so person, role and the unconfirmed mark
        // are all copied from the signer. An owner's endorsement therefore makes another owner
        // key, and an unconfirmed signer cannot produce a confirmed key.
        d.person = by->person;
        d.role = by->role;
        d.unconfirmed = by->unconfirmed;
        d.source = source::Endorse{e->by, e->endorse_id};
        d.spend_ids.emplace_back(0, e->endorse_id);
        spends = 1;
    } else if (const auto* g = std::get_if<add_ground::Grant>(&ground)) {
        auto person = telegram_user_id_in_range(g->person.first_name, g->person.username, g->person.telegram_user_id);
        if (!person) return std::unexpected(person.error());
        const ListedKey* by = listed_of(*list, g->by);
        // An unknown, a denied and a guest's signing key all get the same code here, unlike for an
        // endorsement.
        if (by == nullptr || is_denied(store, *by) || by->role != Role::Owner) return refuse(Code::NotOwner);
        if (list->spent.grant_ids.contains(g->grant_id)) return refuse(Code::Spent, g->grant_id.text);
        // A grant always makes a guest record, so without this check an owner could end up with
        // keys of both roles.
        if (owner_key_of(*list, person->telegram_user_id)) return refuse(Code::GrantRole);
        if (!token_matches(*list, g->grant_token)) {
            HLOG_DEBUG(kStoreTarget,
                       "viewer keys: the grant carries another grant token than the PC's current one (a removal since "
                       "it was signed): grant_stale",
                       {"kid", kid});
            return refuse(Code::GrantStale);
        }
        bool unconfirmed = by->unconfirmed;
        std::optional<KeyId> invite_by;
        if (!g->invitation) {
            // Without an invitation a grant passes only outside strict mode and only for a key
            // with no tombstone; lifting a removal needs the invitation in either mode.
            if (strict || noted != nullptr) {
                HLOG_DEBUG(kStoreTarget, "viewer keys: a grant without an invitation: invite_missing", {"kid", kid});
                return refuse(Code::InviteMissing);
            }
            HLOG_DEBUG(kStoreTarget, "viewer keys: a grant without an invitation (observe mode): the key is unconfirmed",
                       {"kid", kid});
            unconfirmed = true;
        } else {
            if (!g->inv_id || *g->inv_id != g->invitation->inv_id) {
                HLOG_DEBUG(kStoreTarget, "viewer keys: the invitation is not the grant's", {"kid", kid});
                return refuse(Code::InviteIdMismatch);
            }
            const ListedKey* inviter = find_working_key(store, list->keys, g->invitation->signed_by);
            if (inviter == nullptr || inviter->role != Role::Owner) return refuse(Code::InviteNotOwner);
            // The invitation and the grant may be signed by two different owner keys as long as
            // both belong to one person.
            if (inviter->person.telegram_user_id != by->person.telegram_user_id) {
                return refuse(Code::InviteOwnerMismatch);
            }
            // One unconfirmed signer is enough to mark the new key. A confirmed granting key with
            // an unconfirmed inviting key gives an unconfirmed key, which strict mode then refuses
            // further down.
            unconfirmed = by->unconfirmed || inviter->unconfirmed;
            invite_by = g->invitation->signed_by;
        }
        // Checked outside the invitation branch on purpose of order: an inv_id named by a grant
        // without an invitation is tested, and later spent, in the same way.
        if (g->inv_id && list->spent.invite_ids.contains(*g->inv_id)) return refuse(Code::InviteSpent, g->inv_id->text);
        d.person = *person;
        d.role = Role::Guest;
        d.unconfirmed = unconfirmed;
        d.source = source::Grant{g->by, g->grant_id, g->inv_id, invite_by};
        d.spend_ids.emplace_back(1, g->grant_id);
        if (g->inv_id) d.spend_ids.emplace_back(2, *g->inv_id);
        spends = 2;
    } else if (const auto* f = std::get_if<add_ground::FirstUse>(&ground)) {
        std::int64_t user = f->telegram_user_id;
        auto of_user = [&](const ListedKey& k) { return k.person.telegram_user_id == user; };
        // Comes before the other first_use checks so that a repeated first use gets its own code;
        // the check below for any key of the person would otherwise answer with the general one.
        if (std::any_of(list->keys.begin(), list->keys.end(), [&](const ListedKey& k) {
                return of_user(k) && std::holds_alternative<source::FirstUse>(k.source);
            })) {
            return refuse(Code::FirstUseAgain);
        }
        if (strict) return refuse(Code::FirstUseClosed, "trusted devices mode is on");
        if (!list->first_use_snapshot) return refuse(Code::FirstUseClosed, "no snapshot taken yet");
        const auto& people = list->first_use_snapshot->people;
        auto entry = std::find_if(people.begin(), people.end(),
                                  [&](const SnapshotPerson& p) { return p.person.telegram_user_id == user; });
        if (entry == people.end()) return refuse(Code::FirstUseClosed, "the person is not in the snapshot");
        if (std::any_of(list->keys.begin(), list->keys.end(), of_user)) {
            return refuse(Code::FirstUseClosed, "the person has a key");
        }
        // Any tombstone of the person closes first use, whichever key it is for, so that a removed
        // person cannot return by simply bringing a new key.
        if (std::any_of(list->tombstones.begin(), list->tombstones.end(),
                        [&](const RemovedKey& t) { return t.telegram_user_id == user; })) {
            return refuse(Code::FirstUseClosed, "the person has a removed key");
        }
        // Person and role come from the snapshot, since the ground itself carries only a user id.
        // The key is always unconfirmed.
        d.person = entry->person;
        d.role = entry->role;
        d.unconfirmed = true;
        d.source = source::FirstUse{};
    } else {
        const auto& p = std::get<add_ground::Party>(ground);
        auto person = telegram_user_id_in_range(p.person.first_name, p.person.username, p.person.telegram_user_id);
        if (!person) return std::unexpected(person.error());
        auto signer = check_delegation_signer(store, p.party_id);
        // The grant must be signed by the leader named in the delegation that works now. A grant
        // from an earlier leader fails here, even if its id is unspent.
        if (!signer || signer->delegation->leader.key.key_id != p.by) return refuse(Code::PartyLeader);
        // Party grants share one set of ids with ordinary grants, so an id used on either path is
        // spent for both.
        if (list->spent.grant_ids.contains(p.grant_id)) return refuse(Code::Spent, p.grant_id.text);
        if (owner_key_of(*list, person->telegram_user_id)) return refuse(Code::GrantRole);
        if (!token_matches(*list, p.grant_token)) return refuse(Code::GrantStale);
        d.person = *person;
        d.role = Role::Guest;
        d.unconfirmed = signer->signer->unconfirmed;
        d.source = source::Party{p.party_id, p.by, p.grant_id};
        d.spend_ids.emplace_back(1, p.grant_id);
        spends = 1;
    }
    const std::int64_t user = d.person.telegram_user_id;

    if (listed != nullptr) {
        // The one case where a listed key is not a refusal: a pairing with the owner role on a
        // working guest record of the same person. A denied record is not lifted and gets
        // already_active.
        bool lifts = pair != nullptr && pair->role == Role::Owner && listed->person.telegram_user_id == user &&
                     listed->role == Role::Guest && !is_denied(store, *listed);
        if (!lifts) {
            HLOG_DEBUG(kStoreTarget, "viewer keys: the key is active already: there would be no second record", {"kid", kid});
            return refuse(Code::AlreadyActive, id.text);
        }
        if (pair->unconfirmed && strict) {
            HLOG_DEBUG(kStoreTarget,
                       "viewer keys: the owner's pairing of his own guest-role key in strict mode with a dirty window: "
                       "it would not be written (key_unconfirmed), the record stays a guest's",
                       {"kid", kid});
            return refuse(Code::KeyUnconfirmed);
        }
        AddPlan plan;
        plan.list = *list;
        // Changes the record in place, so the key count stays the same and nothing is spent, and
        // this path needs no room check. The recovery key, kind, platform and added_at of the
        // record are kept.
        for (ListedKey& k : plan.list.keys) {
            if (k.key.key_id != id) continue;
            k.role = Role::Owner;
            k.source = source::Pair{};
            k.unconfirmed = pair->unconfirmed;
            k.person = d.person;
            break;
        }
        HLOG_DEBUG(kStoreTarget, "viewer keys: the owner's pairing would lift his own guest-role record to the owner's role",
                   {"kid", kid}, {"user_id", user}, {"unconfirmed", pair->unconfirmed});
        plan.what = fmt::format("key {} of user {} lifted to the owner's role (pair{})", kid, user,
                                pair->unconfirmed ? ", unconfirmed" : "");
        plan.kid = id;
        plan.user_id = user;
        plan.role = Role::Owner;
        plan.unconfirmed = pair->unconfirmed;
        plan.known_person = true;
        return plan;
    }

    // The tombstone belongs to a person, and a valid ground for somebody else must not take the
    // key over. Pairing is left out because it was already refused with other_person near the top.
    if (pair == nullptr && noted != nullptr && noted->telegram_user_id != user) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: a ground for another person cannot lift this removal", {"kid", kid});
        return removed(id, *noted);
    }
    // Catches the marks inherited from signers: an unconfirmed signer's endorsement, grant or
    // delegation cannot add a key in strict mode.
    if (d.unconfirmed && strict) return refuse(Code::KeyUnconfirmed);

    std::optional<ViewerKey> rpk = nk.rpk;
    bool rpk_dropped = false;
    // The same recovery key on several keys of one person is allowed; only another person's key
    // makes a conflict. Pairing still adds the device but without recovery, while the other
    // grounds are refused outright.
    if (rpk && std::any_of(list->keys.begin(), list->keys.end(), [&](const ListedKey& k) {
            return k.person.telegram_user_id != user && k.rpk && k.rpk->spki == rpk->spki;
        })) {
        if (pair == nullptr) {
            HLOG_DEBUG(kStoreTarget, "viewer keys: the recovery key is on another person's key", {"kid", kid});
            return refuse(Code::RpkConflict);
        }
        HLOG_DEBUG(kStoreTarget,
                   "viewer keys: pairing: the device's recovery key is on another person's key; the key would be "
                   "added without it (no recovery for it)",
                   {"kid", kid});
        rpk.reset();
        rpk_dropped = true;
    }

    std::vector<KeyId> of_person;
    for (const ListedKey& k : list->keys) {
        // Denied keys do not count, so a person whose listed keys are all denied is treated as not
        // known.
        if (k.person.telegram_user_id == user && !store.denied.contains(k.key.key_id)) of_person.push_back(k.key.key_id);
    }
    bool known = !of_person.empty();
    if (known) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: the person has keys here already: the key would join them", {"kid", kid},
                   {"keys_of_person", kids_text(of_person)});
    }

    AddPlan plan;
    plan.list = *list;
    // Must come before the room check, so that the place of the lifted tombstone counts as free:
    // with 4,096 tombstones, lifting one leaves 4,095 and the add fits.
    if (noted != nullptr) {
        plan.lifted = origin_name(noted->origin);
        drop_tombstones_of(plan.list, id);
        HLOG_DEBUG(kStoreTarget, "viewer keys: the add would lift the key's tombstone", {"kid", kid},
                   {"origin", *plan.lifted});
    }
    if (auto room = check_room(plan.list, user, spends, pair != nullptr && !pair->unconfirmed); !room) {
        return std::unexpected(room.error());
    }
    // Recording the ids in the same copy as the key means that the two are handed on together, and
    // a second use of the ground finds its id spent once this list is the store's.
    for (const auto& [set, gid] : d.spend_ids) {
        (set == 0 ? plan.list.spent.endorse_ids : set == 1 ? plan.list.spent.grant_ids : plan.list.spent.invite_ids)
            .insert(gid);
    }
    ListedKey record;
    record.key = nk.key;
    record.person = d.person;
    record.role = d.role;
    record.kind = nk.kind;
    record.platform = nk.platform;
    // Uses the local copy and not nk.rpk, since a pairing may have dropped the recovery key above.
    record.rpk = rpk;
    record.source = d.source;
    record.unconfirmed = d.unconfirmed;
    record.added_at = now_ms;
    plan.list.keys.push_back(std::move(record));
    // The record has been moved from by now, so the text is built from d and the locals. An
    // unconfirmed key with a recovery key and no lifted tombstone ends in ", unconfirmed, with a
    // recovery key)".
    plan.what = fmt::format("added key {} of user {} ({}, {}{}{}{})", kid, user, role_name(d.role), source_kind_name(d.source),
                            d.unconfirmed ? ", unconfirmed" : "",
                            rpk ? ", with a recovery key" : rpk_dropped ? ", without its recovery key" : "",
                            plan.lifted ? fmt::format(", {} tombstone lifted", *plan.lifted) : std::string());
    plan.kid = id;
    plan.user_id = user;
    plan.role = d.role;
    plan.unconfirmed = d.unconfirmed;
    plan.rpk_dropped = rpk_dropped;
    plan.known_person = known;
    return plan;
}

}  // namespace halvern::core::viewer_keys
