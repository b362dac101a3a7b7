/*
 * Builds a small family of paired, endorsed, granted, recovered and party-brought viewer keys,
 * then checks who descends from whom and which keys are denied when a person is removed or a party
 * is left. The tree tests read the plain list, while the removal and party tests change the
 * store's own copy of it. Later steps in a test build on the state that earlier steps left, so a
 * scenario that needs a fresh start makes another Family.
 */
#include "core/admission/viewer_keys/store/tree.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log/capture_sink.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::viewer_keys {
namespace {

using testing::fresh_key;
using testing::ground;
using testing::listed;

ListProbe healthy_observe(KeyList list) {
    ListProbe p;
    p.outcome = ListProbe::Healthy{std::move(list)};
    p.mode_file = ModeFileState::observe();
    return p;
}

// An owner (person 1) paired A and endorsed B; B granted C to a guest
// (person 2), invited by A; C was recovered as D. A party P, signed by A,
// brought E (person 3) and E granted F to person 4.
struct Family {
    ViewerKey a = fresh_key(), b = fresh_key(), c = fresh_key(), d = fresh_key(), e = fresh_key(), f = fresh_key();
    // Every ground id in the family uses its own fill byte, so no two links can match by accident.
    GroundId party = ground(9);
    ViewerKeyStore store = build_store("x", "y");
    KeyList list;

    Family() {
        list.keys.push_back(listed(a, 1));
        list.keys.back().role = Role::Owner;
        list.keys.push_back(listed(b, 1, source::Endorse{a.key_id, ground(1)}));
        list.keys.back().role = Role::Owner;
        // D names both B, who granted C, and A, who invited it, so it hangs under either of them
        // without a detour through C.
        list.keys.push_back(listed(d, 2, source::Recover{{c.key_id}, {b.key_id, a.key_id}}));
        // listed() makes each key an Owner, so a guest key has to have its role set afterwards.
        list.keys.back().role = Role::Guest;
        list.keys.push_back(listed(e, 3, source::Party{party, a.key_id, ground(3)}));
        list.keys.back().role = Role::Guest;
        list.keys.push_back(listed(f, 4, source::Grant{e.key_id, ground(4), std::nullopt, std::nullopt}));
        list.keys.back().role = Role::Guest;
        list.tombstones.push_back(RemovedKey{c, 2, origin::Replaced{d.key_id}, 10,
                                             source::Grant{b.key_id, ground(2), ground(5), a.key_id}});
        list.notes.parties.push_back(Delegation{party, "Friday", Leader{Person{3, "E", {}}, e}, a.key_id, 5});
        // The list is passed by value: the store changes its copy, and fam.list keeps the starting
        // state for comparisons.
        open_store(store, healthy_observe(list));
        store.written_notes = store.loaded()->notes;
    }
};

TEST(KeyTree, ChildrenAndReplacements) {
    Family fam;
    KeyTree tree = key_tree(fam.list);
    // Live keys come first in list order, then tombstones, hence D before C. E is absent although
    // A signed its party: a party link is no child edge.
    EXPECT_EQ(tree.children.at(fam.a.key_id), (std::vector<KeyId>{fam.b.key_id, fam.d.key_id, fam.c.key_id}));
    EXPECT_EQ(tree.children.at(fam.b.key_id), (std::vector<KeyId>{fam.d.key_id, fam.c.key_id}));
    EXPECT_EQ(tree.replaced.at(fam.d.key_id), std::vector<KeyId>{fam.c.key_id});
    // The walk begins with the starting key itself. C is both a child of B and the key D replaced,
    // yet it is listed once.
    EXPECT_EQ(walk_key_tree(tree, {fam.b.key_id}), (std::vector<KeyId>{fam.b.key_id, fam.d.key_id, fam.c.key_id}));
    EXPECT_TRUE(walk_key_tree(tree, {}).empty());
    EXPECT_EQ(follow_replacements(fam.list, fam.c.key_id)->key, fam.d);
    EXPECT_EQ(party_tree_ids(fam.list, fam.party.text), (std::vector<KeyId>{fam.e.key_id, fam.f.key_id}));
    EXPECT_TRUE(party_tree_ids(fam.list, std::string("other")).empty());

    // A cycle of replacements ends with none.
    KeyList cycle;
    ViewerKey x = fresh_key(), y = fresh_key();
    cycle.tombstones.push_back(RemovedKey{x, 1, origin::Replaced{y.key_id}, 0, source::Pair{}});
    cycle.tombstones.push_back(RemovedKey{y, 1, origin::Replaced{x.key_id}, 0, source::Pair{}});
    EXPECT_EQ(follow_replacements(cycle, x.key_id), nullptr);
}

TEST(RemovePerson, TheWalkThePartiesItSignedAndTheToken) {
    Family fam;
    log::ScopedCapture capture;
    auto denied = remove_person_at_pc(fam.store, 1, 77);
    // The owner's keys and what descends from them, then the party A signed.
    EXPECT_EQ(denied, (std::vector<KeyId>{fam.a.key_id, fam.b.key_id, fam.d.key_id, fam.e.key_id, fam.f.key_id}));
    for (const KeyId& k : denied) EXPECT_TRUE(is_denied(fam.store, k));
    // D fell in the walk from the owner's keys and is marked as removed at the PC; E fell with the
    // party and gets the server origin instead.
    EXPECT_TRUE(std::holds_alternative<origin::Pc>(fam.store.carried.at(fam.d.key_id).origin));
    EXPECT_TRUE(std::holds_alternative<origin::Server>(fam.store.carried.at(fam.e.key_id).origin));
    EXPECT_TRUE(fam.store.loaded()->notes.parties.empty());
    EXPECT_EQ(fam.store.left_parties.at(fam.party.text), PartyLeaveBy::SignerRemoved);
    EXPECT_TRUE(fam.store.loaded()->notes.grant_token);
    // The logged walk counts tombstones but not party keys, so it says 4, while the returned list
    // has 5: A, B, D, E and F. C was removed earlier and is not denied again.
    auto walk = capture->find(kStoreTarget, "viewer keys: a person removed at the PC: their walk denied at once");
    ASSERT_EQ(walk.size(), 1u);
    EXPECT_EQ(walk[0].field_text("walk"), "4");  // A, B, D and the tombstone C

    // A person with nothing: an empty walk, the token replaced all the same.
    Family other;
    EXPECT_TRUE(remove_person_at_pc(other.store, 99, 1).empty());
    EXPECT_TRUE(other.store.loaded()->notes.grant_token);
}

TEST(Parties, TakeAndLeave) {
    Family fam;
    Delegation renewed = fam.list.notes.parties[0];
    EXPECT_EQ(take_delegation(fam.store, renewed), DelegationJoin::Same);
    EXPECT_FALSE(fam.store.loaded()->notes.grant_token);
    renewed.leader.key = fresh_key();
    EXPECT_EQ(take_delegation(fam.store, renewed), DelegationJoin::LeaderChanged);
    EXPECT_TRUE(fam.store.loaded()->notes.grant_token);
    Delegation bad = renewed;
    bad.party_id = ground(8);
    bad.leader.person.telegram_user_id = 0;
    EXPECT_EQ(take_delegation(fam.store, bad).error().display(), "not valid: telegram_user_id is not in 1..=2^53-1");
    // One party is there already, so 255 more reach 256. The ASSERT inside matters: a refused join
    // would leave the size unchanged and the loop would never end.
    for (int i = 0; fam.store.loaded()->notes.parties.size() < 256; ++i) {
        Delegation d = renewed;
        d.party_id = GroundId{fmt::format("party-{}", i)};
        ASSERT_EQ(take_delegation(fam.store, d), DelegationJoin::New);
    }
    Delegation past = renewed;
    past.party_id = GroundId{"one-too-many"};
    EXPECT_EQ(take_delegation(fam.store, past).error().code, StoreRefusal::Code::PartyLimit);

    // The server's leave keeps a guest key of a person who still owns a working key.
    Family left;
    // F keeps its Guest role and its grant from E; only its person changes, to one who still holds
    // A and B.
    left.store.loaded()->keys[4].person.telegram_user_id = 1;  // F belongs to the owner
    auto by_server = store_leave_party(left.store, left.party.text, PartyLeaveBy::Server, "party_leave from the server", 3);
    // The result has two layers: the outer one tells success from refusal, the inner one whether
    // there was a party to leave. The second leave below succeeds with an empty inner value.
    ASSERT_TRUE(by_server && *by_server);
    EXPECT_EQ(**by_server, std::vector<KeyId>{left.e.key_id});
    EXPECT_FALSE(is_denied(left.store, left.f.key_id));
    auto again = store_leave_party(left.store, left.party.text, PartyLeaveBy::Pc, "again", 4);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    ViewerKeyStore broken = build_store("x", "y");
    broken.list = Damage{};
    EXPECT_EQ(store_leave_party(broken, "p", PartyLeaveBy::Pc, "w", 0).error().code, StoreRefusal::Code::Damaged);
}

}  // namespace
}  // namespace halvern::core::viewer_keys
