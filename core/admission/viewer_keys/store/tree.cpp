/*
 * Works out which keys hang on a given key, person or party and turns them into pending removals.
 * key_tree draws parent-to-child links from the sources of listed and removed keys alike, so a
 * walk can pass through a removed key to live ones below it. The removal functions then share one
 * path: walk, keep what is still listed, deny, carry the removal, replace the grant token. Party
 * delegations sit in the list's notes, where take_delegation adds or renews them and
 * store_leave_party drops them. A removal at the PC ends by leaving each party whose signing key
 * it took away.
 */
#include "core/admission/viewer_keys/store/tree.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"

namespace halvern::core::viewer_keys {

namespace {

// Limits only new parties: with 256 held, a 257th is refused while a delegation for a known party
// is still renewed.
constexpr std::size_t kMaxParties = 256;

const char* join_name(DelegationJoin j) {
    switch (j) {
        case DelegationJoin::New: return "new";
        case DelegationJoin::Same: return "same";
        case DelegationJoin::LeaderChanged: return "leader_changed";
    }
    return "new";
}

// Finds a key whose removal is pending as well, since a denial does not unlist it; null means
// removed or unknown. The pointer leads into `list.keys` and ends with any change to that vector.
const ListedKey* listed_key(const KeyList& list, const KeyId& key) {
    for (const ListedKey& k : list.keys) {
        if (k.key.key_id == key) return &k;
    }
    return nullptr;
}

// Breadth first from `start`, each key once: to its children, then to what
// `next` adds.
template <class Next>
std::vector<KeyId> walk(const KeyTree& tree, const std::vector<KeyId>& start, Next next) {
    // The result holds the start keys too, each id once, whether or not the list still has it.
    std::vector<KeyId> out;
    std::set<KeyId> seen;
    std::deque<KeyId> todo;
    for (const KeyId& k : start) {
        if (seen.insert(k).second) todo.push_back(k);
    }
    while (!todo.empty()) {
        KeyId k = std::move(todo.front());
        todo.pop_front();
        auto visit = [&](const KeyId& n) {
            // An id is marked when it is queued, not when it is handled, so links that form a
            // circle end and no id is queued twice.
            if (seen.insert(n).second) todo.push_back(n);
        };
        if (auto c = tree.children.find(k); c != tree.children.end()) {
            for (const KeyId& child : c->second) visit(child);
        }
        next(k, visit);
        // Moved out last, because the child lookup and `next` still read it.
        out.push_back(std::move(k));
    }
    return out;
}

}  // namespace

// Removed keys keep their links: if A endorsed B, B endorsed C and B is now a tombstone, A still
// leads to B and B to C. Leaving tombstones out would cut C off from a removal of A.
KeyTree key_tree(const KeyList& list) {
    KeyTree tree;
    auto add = [&](const KeyId& id, const KeySource& source) {
        for (const KeyId& parent : source_parents(source)) tree.children[parent].push_back(id);
        // A recovered key gets two kinds of link: its parents lead down to it through `children`,
        // and it leads back to the keys it took over from through `replaced`.
        if (const auto* r = std::get_if<source::Recover>(&source); r != nullptr && !r->replaced.empty()) {
            tree.replaced[id] = r->replaced;
        }
    };
    for (const ListedKey& k : list.keys) add(k.key.key_id, k.source);
    for (const RemovedKey& t : list.tombstones) add(t.key.key_id, t.source);
    return tree;
}

// Besides children, follows a recovered key back to the keys it replaced, so what those vouched
// for is reached too. If K2 replaced K1 and K1 had endorsed C, a walk from K2 gives K2, K1 and C.
// Callers must filter the result, as it can hold removed keys.
std::vector<KeyId> walk_key_tree(const KeyTree& tree, const std::vector<KeyId>& start) {
    return walk(tree, start, [&](const KeyId& k, auto& visit) {
        if (auto r = tree.replaced.find(k); r != tree.replaced.end()) {
            for (const KeyId& old : r->second) visit(old);
        }
    });
}

// Finds the listed key that now stands for `key`, which may be `key` itself. Null means the chain
// ends in an unknown key or in one removed without a replacement.
const ListedKey* follow_replacements(const KeyList& list, const KeyId& key) {
    KeyId at = key;
    // Each hop uses up one tombstone, so the bound covers the longest chain and also ends a
    // circular one. With A replaced by B and B by C, there are 2 tombstones: steps 0 and 1 hop,
    // and step 2 finds C.
    for (std::size_t step = 0; step <= list.tombstones.size(); ++step) {
        if (const ListedKey* k = listed_key(list, at)) return k;
        auto t = std::find_if(list.tombstones.begin(), list.tombstones.end(),
                              [&](const RemovedKey& r) { return r.key.key_id == at; });
        if (t == list.tombstones.end()) return nullptr;
        const auto* replaced = std::get_if<origin::Replaced>(&t->origin);
        if (replaced == nullptr) return nullptr;
        at = replaced->new_key_id;
    }
    return nullptr;
}

// Collects the keys that came in through one party, or through any party when no id is given,
// together with everything below them.
std::vector<KeyId> party_tree_ids(const KeyList& list, const std::optional<std::string>& party_id) {
    KeyTree tree = key_tree(list);
    // Maps old key to new, the opposite direction to walk_key_tree. A replacement's own source
    // need not name the party, so the tombstone's origin is what ties it to the party.
    KeyIdMap<KeyId> replaced_by;
    for (const RemovedKey& t : list.tombstones) {
        if (const auto* r = std::get_if<origin::Replaced>(&t.origin)) replaced_by[t.key.key_id] = r->new_key_id;
    }
    auto of_party = [&](const KeySource& s) {
        const auto* p = std::get_if<source::Party>(&s);
        return p != nullptr && (!party_id || p->party_id.text == *party_id);
    };
    std::vector<KeyId> roots;
    for (const ListedKey& k : list.keys) {
        if (of_party(k.source)) roots.push_back(k.key.key_id);
    }
    for (const RemovedKey& t : list.tombstones) {
        // A removed party key is a root as well; otherwise listed keys below it, or its
        // replacement, could be missed.
        if (of_party(t.source)) roots.push_back(t.key.key_id);
    }
    return walk(tree, roots, [&](const KeyId& k, auto& visit) {
        if (auto r = replaced_by.find(k); r != replaced_by.end()) visit(r->second);
    });
}

std::expected<DelegationJoin, StoreRefusal> take_delegation(ViewerKeyStore& store, Delegation delegation) {
    Person& leader = delegation.leader.person;
    // Checked before the store is touched, so a refused person leaves everything as it was.
    // `leader` refers into `delegation`, so the person this check returns is the one that gets
    // stored.
    auto person = telegram_user_id_in_range(leader.first_name, leader.username, leader.telegram_user_id);
    if (!person) return std::unexpected(person.error());
    leader = *person;
    KeyList* list = store.loaded();
    if (list == nullptr) return std::unexpected(StoreRefusal::of(StoreRefusal::Code::Damaged));
    auto& parties = list->notes.parties;
    auto same = std::find_if(parties.begin(), parties.end(),
                             [&](const Delegation& d) { return d.party_id == delegation.party_id; });
    DelegationJoin joined = DelegationJoin::New;
    // Both texts are copied now because the delegation is moved away before the log line needs
    // them.
    std::string party = delegation.party_id.text;
    std::string leader_kid = short_kid(delegation.leader.key.key_id.text);
    if (same != parties.end()) {
        // Must be compared before the entry is overwritten. Only the leader's public key counts: a
        // new name for the same key still replaces the delegation, but gives Same and leaves the
        // grant token alone.
        bool changed = same->leader.key.spki != delegation.leader.key.spki;
        *same = std::move(delegation);
        if (changed) {
            replace_grant_token(store, "a party's leader changed");
            joined = DelegationJoin::LeaderChanged;
        } else {
            joined = DelegationJoin::Same;
        }
    } else if (parties.size() >= kMaxParties) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: a new party past the limit: limit", {"party", party},
                   {"parties", parties.size()}, {"max", kMaxParties});
        return std::unexpected(StoreRefusal::of(StoreRefusal::Code::PartyLimit));
    } else {
        parties.push_back(std::move(delegation));
    }
    // Runs only when the delegation was taken; a refusal at the limit returns earlier and leaves
    // the mark of an earlier leave in place.
    store.left_parties.erase(party);
    HLOG_INFO(kStoreTarget, "viewer keys: a party's delegation taken in memory (written with the next write)",
              {"party", party}, {"leader", leader_kid}, {"joined", join_name(joined)});
    return joined;
}

// Has three outcomes: an error when the list is damaged, an empty optional when the PC is not in
// the party and nothing changed, and otherwise the denied keys, which may be none.
std::expected<std::optional<std::vector<KeyId>>, StoreRefusal> store_leave_party(
    ViewerKeyStore& store, const std::string& party_id, PartyLeaveBy by, std::string_view why, std::int64_t at) {
    KeyList* list = store.loaded();
    if (list == nullptr) return std::unexpected(StoreRefusal::of(StoreRefusal::Code::Damaged));
    auto& parties = list->notes.parties;
    auto it = std::find_if(parties.begin(), parties.end(), [&](const Delegation& d) { return d.party_id.text == party_id; });
    if (it == parties.end()) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: leave: not in this party; nothing changes", {"party", party_id},
                   {"why", why});
        return std::optional<std::vector<KeyId>>{};
    }
    std::vector<KeyId> walked = party_tree_ids(*list, party_id);
    std::vector<KeyId> denied;
    std::size_t kept = 0;
    for (const KeyId& id : walked) {
        const ListedKey* k = listed_key(*list, id);
        if (k == nullptr) continue;
        // Owner keys stay whoever asks for the leave. The removals are carried as the server's,
        // and carry_pending_removals would withdraw owner keys anyway.
        if (k->role == Role::Owner) {
            ++kept;
            continue;
        }
        // A leave by the server also spares the guest keys of a person who has a working owner
        // key; a leave at the PC denies them. Nothing is denied until the loop is over, so the
        // answer does not depend on the order of the walk.
        if (by == PartyLeaveBy::Server) {
            auto keys = person_keys(store, k->person.telegram_user_id);
            if (keys && !keys->owner_working.empty()) {
                ++kept;
                continue;
            }
        }
        denied.push_back(id);
    }
    // Destroys the delegation, so `party_id` must not refer to the text inside it: it is read
    // again just below.
    parties.erase(it);
    store.left_parties[party_id] = by;
    deny_now(store, denied);
    // Carried as the server's even when the PC left. An entry already carried from the PC keeps
    // that origin, and a later removal at the PC takes this one over.
    carry_pending_removals(store, denied, origin::Server{}, at);
    replace_grant_token(store, why);
    HLOG_INFO(kStoreTarget, "viewer keys: the PC left a party: its delegation gone, its keys denied (server)",
              {"party", party_id}, {"why", why}, {"by", leave_by_name(by)}, {"walk", walked.size()},
              {"kids", kids_text(denied)}, {"kept_of_owners", kept});
    return std::optional<std::vector<KeyId>>{std::move(denied)};
}

std::vector<KeyId> drop_party_of_removed_signer(ViewerKeyStore& store, const std::vector<KeyId>& removed,
                                                std::int64_t at) {
    std::vector<KeyId> out;
    const KeyList* list = store.loaded();
    if (list == nullptr || removed.empty()) return out;
    // The ids are copied out first, because every leave erases from the very vector this loop
    // reads.
    std::vector<std::string> parties;
    for (const Delegation& d : list->notes.parties) {
        // The signing key may have been replaced since it signed, so the comparison uses its
        // current successor. Keys in `removed` are only denied in memory and still listed, which
        // is why they can be found here.
        const ListedKey* signer = follow_replacements(*list, d.by);
        if (signer != nullptr && std::find(removed.begin(), removed.end(), signer->key.key_id) != removed.end()) {
            parties.push_back(d.party_id.text);
        }
    }
    for (const std::string& party : parties) {
        auto left = store_leave_party(store, party, PartyLeaveBy::SignerRemoved,
                                      "the owner key that signed the party's delegation removed at the PC", at);
        if (!left) {
            HLOG_DEBUG(kStoreTarget,
                       fmt::format("viewer keys: the leave of a party whose signing owner key was removed is refused "
                                   "({}); its delegation stays",
                                   left.error().display()),
                       {"party", party}, {"reason", left.error().code_name()});
            continue;
        }
        // The inner optional is empty when the party was already gone, and then there is nothing
        // to add.
        if (*left) out.insert(out.end(), (*left)->begin(), (*left)->end());
    }
    return out;
}

// Accepts a key that is listed or already removed. For a removed one, the walk still finds and
// denies the listed keys below it. Unlike a party leave, this spares no owner keys, because the
// removal is carried as the PC's.
std::expected<std::vector<KeyId>, StoreRefusal> remove_key_at_pc(ViewerKeyStore& store, const KeyId& key,
                                                                 std::int64_t at) {
    const KeyList* list = store.loaded();
    if (list == nullptr) return std::unexpected(StoreRefusal::of(StoreRefusal::Code::Damaged));
    const bool root_active = listed_key(*list, key) != nullptr;
    const bool root_removed = std::any_of(list->tombstones.begin(), list->tombstones.end(),
                                          [&](const RemovedKey& t) { return t.key.key_id == key; });
    if (!root_active && !root_removed) return std::unexpected(StoreRefusal::with(StoreRefusal::Code::NotFound, key.text));
    const std::vector<KeyId> walked = walk_key_tree(key_tree(*list), {key});
    std::vector<KeyId> kids;
    for (const KeyId& id : walked) {
        if (listed_key(*list, id) != nullptr) kids.push_back(id);
    }
    HLOG_DEBUG(kStoreTarget, "viewer keys: «Удалить» at the PC: the tree denied at once", {"kid", short_kid(key.text)},
               {"root_active", root_active}, {"walk", walked.size()}, {"kids", kids_text(kids)});
    deny_now(store, kids);
    carry_pending_removals(store, kids, origin::Pc{}, at);
    replace_grant_token(store, "«Удалить» at the PC");
    // Comes after the keys are carried as the PC's, so the server origin used by the leave cannot
    // replace theirs. A guest key reached by both walks appears twice in the returned list.
    auto parties = drop_party_of_removed_signer(store, kids, at);
    kids.insert(kids.end(), parties.begin(), parties.end());
    return kids;
}

// Gives no error: with a damaged list nothing is denied and the result is empty. A person without
// keys also gives an empty result, but with a loaded list their attempts are still dropped and the
// grant token replaced.
std::vector<KeyId> remove_person_at_pc(ViewerKeyStore& store, std::int64_t telegram_user_id, std::int64_t at) {
    std::vector<KeyId> walked;
    std::vector<KeyId> kids;
    if (const KeyList* list = store.loaded()) {
        std::vector<KeyId> seeds;
        for (const ListedKey& k : list->keys) {
            if (k.person.telegram_user_id == telegram_user_id) seeds.push_back(k.key.key_id);
        }
        // The person's removed keys are starting points too, so keys they vouched for earlier fall
        // with them, even when those belong to other people.
        for (const RemovedKey& t : list->tombstones) {
            if (t.telegram_user_id == telegram_user_id) seeds.push_back(t.key.key_id);
        }
        walked = walk_key_tree(key_tree(*list), seeds);
        for (const KeyId& id : walked) {
            if (listed_key(*list, id) != nullptr) kids.push_back(id);
        }
    }
    HLOG_DEBUG(kStoreTarget, "viewer keys: a person removed at the PC: their walk denied at once",
               {"user_id", telegram_user_id}, {"walk", walked.size()}, {"kids", kids_text(kids)});
    deny_now(store, kids);
    carry_pending_removals(store, kids, origin::Pc{}, at);
    note_person_removed(store, telegram_user_id, "a person removed at the PC");
    auto parties = drop_party_of_removed_signer(store, kids, at);
    kids.insert(kids.end(), parties.begin(), parties.end());
    return kids;
}

}  // namespace halvern::core::viewer_keys
