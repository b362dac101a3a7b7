/*
 * Answers questions about viewer keys from memory and records removals there ahead of any write.
 * The loaded list is overlaid by two maps: `denied` makes a key fail at once, and `carried` holds
 * the origin and time of its removal; a key in either one counts as denied. A removal goes through
 * deny_now and then carry_pending_removals, and withdraw_pending_removal undoes both unless a live
 * change in flight removes the key. begin_change admits a change, after which register_in_flight
 * records it by a weak handle. While the list is damaged, loaded() gives null, and lookup_key
 * answers Damaged instead of searching.
 */
#include "core/admission/viewer_keys/store/store.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <set>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/time.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"

namespace halvern::core::viewer_keys {

namespace {

// Starts at 1, so the 0 that store_id and change_number default to stays apart from the numbers
// handed out.
std::atomic<std::uint64_t> g_store_numbers{1};

// Mixes two draws from the system's random device with a counter that moves by an odd step on
// every call. Two maps built one after the other therefore get different mixers even if the device
// repeats itself. Relaxed order is enough, since only the atomic step matters.
std::uint64_t random_seed() {
    static std::atomic<std::uint64_t> stir{0x9E3779B97F4A7C15ull};
    std::random_device device;
    std::uint64_t s = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    return s ^ stir.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed);
}

bool contains(const std::vector<KeyId>& keys, const KeyId& k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); }

}  // namespace

// Reads the first 16 bytes of the id as two words, so `bytes` must hold at least that many; memcpy
// avoids any alignment demand. The seed enters both halves, which gives the same id different
// hashes in maps with different seeds. Hash values must not be stored or compared across maps.
std::size_t KeyIdHash::operator()(const KeyId& id) const noexcept {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    std::uint64_t h = (a ^ seed) * 0xBF58476D1CE4E5B9ull;
    h ^= (b + seed) * 0x94D049BB133111EBull;
    // Multiplication pushes differences towards the high bits; the shift folds them back down,
    // where a bucket index may be taken from.
    return static_cast<std::size_t>(h ^ (h >> 31));
}

std::uint64_t key_map_seed() { return random_seed(); }

const char* role_name(Role r) { return r == Role::Owner ? "owner" : "guest"; }

const char* source_kind_name(const KeySource& s) {
    // The order must match the alternatives of KeySource, because index() picks the name. The
    // assertion stops a build when an alternative is added or dropped, but not when two of them
    // swap places.
    static const char* names[] = {"pair", "endorse", "grant", "recover", "first_use", "party"};
    static_assert(std::variant_size_v<KeySource> == 6);
    return names[s.index()];
}

std::uint64_t next_store_number() { return g_store_numbers.fetch_add(1, std::memory_order_relaxed); }

const char* leave_by_name(PartyLeaveBy by) {
    switch (by) {
        case PartyLeaveBy::Pc: return "pc";
        case PartyLeaveBy::Server: return "server";
        case PartyLeaveBy::SignerRemoved: return "signer_removed";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when an enumerator is added.
    return "pc";
}

// Goes by position in the variant: a further alternative appended to Origin would be called
// "server" until it gets its own case. The text also leaves through lookup_key_state, so it is
// more than log wording.
const char* origin_name(const Origin& origin) {
    switch (origin.index()) {
        case 0: return "pc";
        case 1: return "replaced";
        default: return "server";
    }
}

std::string kids_text(const std::vector<KeyId>& keys) {
    std::string out;
    for (const KeyId& k : keys) {
        if (!out.empty()) out += ',';
        out += short_kid(k.text);
    }
    return out;
}

// The revision stays 0 and the list is an empty one, not a damaged one, so until a load a lookup
// gives Unknown rather than Damaged.
ViewerKeyStore build_store(std::filesystem::path path, std::filesystem::path backup_path) {
    ViewerKeyStore store;
    store.path = std::move(path);
    store.backup_path = std::move(backup_path);
    store.list = empty_store();
    store.store_id = next_store_number();
    return store;
}

ViewerKeyStore build_damaged_store(std::string_view reason) {
    ViewerKeyStore store;
    // Holding Damage instead of a KeyList is what denies every key: loaded() turns null, while
    // `denied` and `carried` stay empty. Both paths stay empty too.
    store.list = Damage{DamageKind::Unreadable, fmt::format("data directory: {}", reason)};
    store.store_id = next_store_number();
    store.revision = 1;
    HLOG_ERROR(kStoreTarget,
               "viewer keys: the store is damaged; every viewer key is denied until it is reopened, restored or reset "
               "at the PC",
               {"damage", std::get<Damage>(store.list).display()});
    return store;
}

// ---- lookups

bool is_denied(const ViewerKeyStore& store, const KeyId& key) {
    // Either map is enough, so a key that is carried but not in `denied` still fails. The list is
    // not consulted: an unknown key, or any unmarked key under a damaged list, gives false here,
    // so false alone does not mean the key is admitted.
    if (store.denied.contains(key)) return true;
    return !store.carried.empty() && store.carried.contains(key);
}

bool is_denied(const ViewerKeyStore& store, const ListedKey& key) { return is_denied(store, key.key.key_id); }

// Damage is answered first, then the listed keys, then the tombstones, so a key found in both
// places is judged by its listed entry. Matching is by key id alone. The pointers in the answer
// lead into the store's own list and hold only until that list is changed or replaced.
KeyLookup lookup_key(const ViewerKeyStore& store, const ViewerKey& key) {
    const std::string kid = short_kid(key.key_id.text);
    const KeyList* list = store.loaded();
    if (list == nullptr) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: lookup: denied, the store is damaged", {"kid", kid});
        return {KeyLookup::Damaged{}};
    }
    for (const ListedKey& k : list->keys) {
        if (k.key.key_id != key.key_id) continue;
        if (is_denied(store, k)) {
            HLOG_DEBUG(kStoreTarget, "viewer keys: lookup: denied, its removal is pending", {"kid", kid},
                       {"user_id", k.person.telegram_user_id});
            return {KeyLookup::RemovalPending{&k}};
        }
        HLOG_DEBUG(kStoreTarget, "viewer keys: lookup: active", {"kid", kid}, {"user_id", k.person.telegram_user_id},
                   {"role", role_name(k.role)}, {"source", source_kind_name(k.source)}, {"unconfirmed", k.unconfirmed});
        return {KeyLookup::Active{&k}};
    }
    for (const RemovedKey& t : list->tombstones) {
        if (t.key.key_id != key.key_id) continue;
        HLOG_DEBUG(kStoreTarget, "viewer keys: lookup: removed", {"kid", kid}, {"user_id", t.telegram_user_id},
                   {"origin", origin_name(t.origin)});
        return {KeyLookup::Removed{&t}};
    }
    HLOG_DEBUG(kStoreTarget, "viewer keys: lookup: unknown", {"kid", kid});
    return {KeyLookup::Unknown{}};
}

// Null means the list is damaged; a person without keys gets four empty vectors instead. Each
// listed key goes into an `_all` vector, and also into the matching `_working` one unless its
// removal is pending. With two guest keys, one of them denied, guest_all has 2 entries and
// guest_working has 1.
std::optional<PersonKeys> person_keys(const ViewerKeyStore& store, std::int64_t telegram_user_id) {
    const KeyList* list = store.loaded();
    if (list == nullptr) return std::nullopt;
    PersonKeys out;
    for (const ListedKey& k : list->keys) {
        if (k.person.telegram_user_id != telegram_user_id) continue;
        bool working = !is_denied(store, k);
        if (k.role == Role::Owner) {
            out.owner_all.push_back(k.key.key_id);
            if (working) out.owner_working.push_back(k.key.key_id);
        } else {
            out.guest_all.push_back(k.key.key_id);
            if (working) out.guest_working.push_back(k.key.key_id);
        }
    }
    return out;
}

// Null means that no role can be derived at all, which differs from Guest.
std::optional<Role> derived_role(const ViewerKeyStore* store, const std::vector<std::int64_t>& bound_owners,
                                 std::int64_t telegram_user_id) {
    if (store == nullptr) return std::nullopt;
    // Without bound owners, at least one owner key must still work before anybody gets a role; an
    // owner key with a pending removal does not count.
    if (bound_owners.empty()) {
        const KeyList* list = store->loaded();
        if (list == nullptr) return std::nullopt;
        bool any_owner = std::any_of(list->keys.begin(), list->keys.end(), [&](const ListedKey& k) {
            return k.role == Role::Owner && !is_denied(*store, k);
        });
        if (!any_owner) return std::nullopt;
    }
    auto keys = person_keys(*store, telegram_user_id);
    // Reached only with bound owners and a damaged list. Everyone is then a guest, the bound
    // owners included.
    if (!keys) return Role::Guest;
    bool bound = std::find(bound_owners.begin(), bound_owners.end(), telegram_user_id) != bound_owners.end();
    // Being bound or holding one working owner key is enough. With bound_owners {7}, person 9 is
    // an owner through a working owner key, and a guest once that key's removal is pending.
    return bound || !keys->owner_working.empty() ? Role::Owner : Role::Guest;
}

std::optional<std::string> lookup_key_state(const ViewerKeyStore& store, const KeyId& key) {
    // `carried` is asked first because a key is often in both maps; the other order would answer
    // "pending" and hide the origin.
    if (auto c = store.carried.find(key); c != store.carried.end()) return std::string(origin_name(c->second.origin));
    if (store.denied.contains(key)) return std::string("pending");
    return std::nullopt;
}

// ---- comparing lists

std::optional<KeySummaryMap> key_id_set(const ViewerKeyStore& store) {
    const KeyList* list = store.loaded();
    if (list == nullptr) return std::nullopt;
    KeySummaryMap out;
    for (const ListedKey& k : list->keys) {
        // Pending removals are not looked at, so a denied key that is still listed stays in the
        // summary.
        out[k.key.key_id] = KeySummary{k.person.telegram_user_id, k.role, k.unconfirmed};
    }
    return out;
}

// A missing `before` counts as empty, so every key joined; a missing `after` marks damage and
// every key left. From {A, B} to {B with another role, C}, the result is left A, changed B, joined
// C.
KeyListDiff diff_key_lists(const std::optional<KeySummaryMap>& before, const std::optional<KeySummaryMap>& after) {
    KeyListDiff diff;
    diff.damaged = !after.has_value();
    if (before) {
        for (const auto& [id, summary] : *before) {
            if (!after) {
                diff.left.push_back(id);
                continue;
            }
            auto it = after->find(id);
            if (it == after->end()) {
                diff.left.push_back(id);
            } else if (!(it->second == summary)) {
                diff.changed.push_back(id);
            }
        }
    }
    if (after) {
        for (const auto& [id, summary] : *after) {
            if (!before || !before->contains(id)) diff.joined.push_back(id);
        }
    }
    // The maps iterate in an order that depends on their random seeds; sorting makes the result
    // repeatable.
    std::sort(diff.left.begin(), diff.left.end());
    std::sort(diff.joined.begin(), diff.joined.end());
    std::sort(diff.changed.begin(), diff.changed.end());
    return diff;
}

std::vector<KeyId> source_parents(const KeySource& source) {
    std::vector<KeyId> out;
    auto add = [&](const KeyId& k) {
        // A grant may name the same key as `by` and `invite_by`; without this check key_tree would
        // list the child twice under that parent.
        if (!contains(out, k)) out.push_back(k);
    };
    if (const auto* e = std::get_if<source::Endorse>(&source)) {
        add(e->by);
    } else if (const auto* g = std::get_if<source::Grant>(&source)) {
        add(g->by);
        if (g->invite_by) add(*g->invite_by);
    } else if (const auto* r = std::get_if<source::Recover>(&source)) {
        for (const KeyId& p : r->parents) add(p);
    }
    return out;
}

// ---- pending removals

void deny_now(ViewerKeyStore& store, const std::vector<KeyId>& keys) {
    // Assigning, not inserting, clears a key id noted earlier for an already denied key. This
    // alone queues no removal: until the key is carried, denied_without_removal reports it if it
    // is listed.
    for (const KeyId& k : keys) store.denied[k] = std::nullopt;
    HLOG_DEBUG(kStoreTarget, "viewer keys: denied at once, removal pending", {"kids", kids_text(keys)},
               {"pending", store.denied.size()}, {"busy", store.in_flight.has_value()},
               {"needs_reopen", store.needs_reopen});
}

void deny_with_change(ViewerKeyStore& store, const std::vector<KeyId>& keys) {
    deny_now(store, keys);
    // Replaces the whole set, so a single call must name all keys the change removes. It must come
    // after register_in_flight, which starts with an empty set; the keys named here are the ones
    // withdraw_pending_removal refuses to free.
    if (store.in_flight) store.in_flight->removes = keys;
}

// Keeps the rule that a server removal does not take an owner-role key from the loaded list. Such
// keys are sorted out first, and only the rest reach the merge with what is already carried.
void carry_pending_removals(ViewerKeyStore& store, const std::vector<KeyId>& keys, const Origin& origin,
                            std::int64_t at) {
    std::vector<KeyId> withdrawn;
    if (std::holds_alternative<origin::Server>(origin)) {
        if (const KeyList* list = store.loaded()) {
            for (const KeyId& k : keys) {
                auto c = store.carried.find(k);
                // A removal already carried from the PC stands, owner key or not, so the server's
                // request must not withdraw it.
                if (c != store.carried.end() && std::holds_alternative<origin::Pc>(c->second.origin)) continue;
                bool owner = std::any_of(list->keys.begin(), list->keys.end(), [&](const ListedKey& l) {
                    return l.key.key_id == k && l.role == Role::Owner;
                });
                if (owner && !contains(withdrawn, k)) withdrawn.push_back(k);
            }
        }
        if (!withdrawn.empty()) {
            HLOG_WARN(kStoreTarget, "viewer keys: a server removal of owner-role keys is not carried; withdrawn, the keys stay",
                      {"kids", kids_text(withdrawn)});
            // Lifts the denial as well as the carried entry, since callers deny before they carry.
            // A key the live change in flight removes stays denied.
            withdraw_pending_removal(store, withdrawn);
        }
    }
    for (const KeyId& k : keys) {
        if (contains(withdrawn, k)) continue;
        auto c = store.carried.find(k);
        if (c == store.carried.end()) {
            store.carried.emplace(k, CarriedRemoval{origin, at});
        } else if (std::holds_alternative<origin::Pc>(c->second.origin) || c->second.origin == origin) {
            // A press at the PC is never turned into a server removal; the same origin keeps its time.
        } else {
            // Reached when a carried non-PC entry meets a different origin. Server at 100 followed
            // by PC at 200 becomes PC at 200, whereas server at 100 followed by server at 200
            // keeps 100.
            c->second = CarriedRemoval{origin, at};
        }
    }
    if (!keys.empty()) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: pending removals every write carries from now on",
                   {"kids", kids_text(keys)}, {"origin", origin_name(origin)}, {"carried", store.carried.size()});
    }
}

void withdraw_pending_removal(ViewerKeyStore& store, const std::vector<KeyId>& keys) {
    // Only a live change protects its keys; one whose handle has expired no longer holds anything
    // back.
    const std::vector<KeyId>* protected_keys = store.in_flight_live() ? &store.in_flight->removes : nullptr;
    std::vector<KeyId> skipped;
    for (const KeyId& k : keys) {
        if (protected_keys != nullptr && contains(*protected_keys, k)) {
            skipped.push_back(k);
            continue;
        }
        // Both entries must go, because is_denied accepts either as a reason to refuse.
        store.denied.erase(k);
        store.carried.erase(k);
    }
    if (!skipped.empty()) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: undeny skipped: the change in flight removes these keys",
                   {"kids", kids_text(skipped)});
    }
    HLOG_DEBUG(kStoreTarget, "viewer keys: pending removal withdrawn", {"kids", kids_text(keys)},
               {"pending", store.denied.size()});
}

// Touches only the person's attempts and the grant token, not their keys; remove_person_at_pc
// denies those before it calls this. With a damaged list neither step happens.
void note_person_removed(ViewerKeyStore& store, std::int64_t telegram_user_id, std::string_view why) {
    KeyList* list = store.loaded();
    if (list == nullptr) {
        HLOG_DEBUG(kStoreTarget,
                   "viewer keys: a person's removal not noted: the list is damaged (nothing is remembered until a "
                   "repair)",
                   {"user_id", telegram_user_id}, {"why", why});
        return;
    }
    auto dropped = std::erase_if(list->notes.attempts,
                                 [&](const Attempt& a) { return a.telegram_user_id == telegram_user_id; });
    HLOG_INFO(kStoreTarget, "viewer keys: a person removed: their attempts go, the grant token is replaced",
              {"user_id", telegram_user_id}, {"why", why}, {"attempts_dropped", dropped});
    replace_grant_token(store, why);
}

void deny_and_queue_removal(ViewerKeyStore& store, const KeyId& key, std::int64_t now_ms) {
    // Denying must come first: carrying may withdraw an owner key, and that also lifts the denial.
    // In the other order the owner key would end up denied with no removal behind it.
    deny_now(store, {key});
    carry_pending_removals(store, {key}, origin::Server{}, static_cast<std::int64_t>(base::non_negative_ms(now_ms)));
}

// Lists denied keys that the list still holds, leaving out those the caller already has in hand.
// `server_origin` has three states: none when no removal is carried, true for the server's, false
// for another origin. The order of the result follows the map and is not fixed.
std::vector<DeniedWithoutRemoval> denied_without_removal(const ViewerKeyStore& store,
                                                         const std::vector<KeyId>& in_hand) {
    std::vector<DeniedWithoutRemoval> out;
    const KeyList* list = store.loaded();
    if (list == nullptr) return out;
    for (const auto& [key, noted] : store.denied) {
        if (contains(in_hand, key)) continue;
        bool listed = std::any_of(list->keys.begin(), list->keys.end(),
                                  [&](const ListedKey& l) { return l.key.key_id == key; });
        if (!listed) continue;
        DeniedWithoutRemoval entry{key, noted, std::nullopt};
        if (auto c = store.carried.find(key); c != store.carried.end()) {
            entry.server_origin = std::holds_alternative<origin::Server>(c->second.origin);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<KeyId> collect_memory_notes(const ViewerKeyStore& store) {
    std::vector<KeyId> out;
    const KeyList* list = store.loaded();
    if (list == nullptr) return out;
    for (const auto& [key, removal] : store.carried) {
        bool listed = std::any_of(list->keys.begin(), list->keys.end(),
                                  [&](const ListedKey& l) { return l.key.key_id == key; });
        if (listed) out.push_back(key);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ---- the one change in flight

std::expected<void, StoreRefusal> begin_change(ViewerKeyStore& store, std::string_view name) {
    // A live handle means the earlier change is still being worked on, so the caller is turned
    // away without touching the store.
    if (store.in_flight_live()) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: refused, another change is in flight",
                   {"in_flight", store.in_flight->change_number}, {"change", name});
        return std::unexpected(StoreRefusal::of(StoreRefusal::Code::Busy));
    }
    // The entry is there but its handle has expired, so nobody can finish that change. The flag
    // set here makes this very call fail below, and later ones too for as long as it stays set.
    if (store.in_flight) {
        HLOG_ERROR(kStoreTarget,
                   "viewer keys: the change in flight was lost (dropped without install or abandon, or its write "
                   "panicked); memory may be behind the file: reopen needed",
                   {"ticket", store.in_flight->change_number}, {"change", name});
        store.in_flight.reset();
        store.needs_reopen = true;
    }
    if (store.needs_reopen) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: refused, the store needs a reopen first", {"change", name});
        return std::unexpected(StoreRefusal::of(StoreRefusal::Code::NeedsReopen));
    }
    // Success reserves nothing; the caller still has to call register_in_flight.
    return {};
}

// Keeps only a weak reference, so the caller must hold the ticket for as long as the change runs;
// an empty ticket counts as lost at once. Any earlier entry is overwritten without a check, which
// is why begin_change has to succeed first.
void register_in_flight(ViewerKeyStore& store, const std::shared_ptr<const void>& ticket,
                        std::uint64_t change_number) {
    store.in_flight = ChangeInFlight{{}, ticket, change_number};
}

}  // namespace halvern::core::viewer_keys
