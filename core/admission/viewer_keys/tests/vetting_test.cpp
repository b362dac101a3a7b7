/*
 * The tests run check_add on one hand-built trusted-key list and compare the refusal, or the plan
 * it returns, with what the add's ground allows. World keeps the starting list, and World::store
 * copies it into an opened store, so a test can take several stores from one World. An accepted
 * add comes back as a plan holding the whole resulting list, while the store keeps its own, so
 * calls in a row on one store start from the same state. Where a test needs a state that World
 * lacks, it changes the store's list in place through loaded().
 */
#include "core/admission/viewer_keys/store/vetting.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::viewer_keys {
namespace {

using testing::fresh_key;
using testing::ground;
using testing::listed;
using namespace add_ground;
using Code = StoreRefusal::Code;

// The list every row starts from: an owner O (person 1), a guest key G of
// person 2 granted by O, a removed key of person 5 (pc, at 500), a replaced
// key of person 5, a party P whose delegation O signed with leader L, a
// first-use snapshot of persons 6 and 5, a spent endorse id.
struct World {
    // Keys are generated anew for each World, so expected texts that name a key are built from its
    // key_id and can't be written as constants.
    ViewerKey o = fresh_key(), g = fresh_key(), gone = fresh_key(), replaced = fresh_key(), leader = fresh_key();
    ViewerKey fresh = fresh_key(), rpk = fresh_key(), denied_owner = fresh_key();
    GroundId party = ground(0x50);
    KeyList list;

    World() {
        // The order of the pushes matters: later tests reach this key as keys[0] and the guest key
        // as keys[1].
        list.keys.push_back(listed(o, 1));
        list.keys.back().role = Role::Owner;
        // The recovery key is recorded under person 1, so an add for someone else that brings the
        // same key meets a conflict.
        list.keys.back().rpk = rpk;
        list.keys.push_back(listed(g, 2, source::Grant{o.key_id, ground(1), {}, {}}));
        list.keys.back().role = Role::Guest;
        list.keys.push_back(listed(denied_owner, 4));
        // The owner role makes sure that a refused endorsement by this key comes from the deny in
        // store(), not from a lack of rights.
        list.keys.back().role = Role::Owner;
        // The removal time 500 is the edge that the endorsements probe: one at 500 is not later
        // than the removal, one at 501 is.
        list.tombstones.push_back(RemovedKey{gone, 5, origin::Pc{}, 500, source::Pair{}});
        list.tombstones.push_back(RemovedKey{replaced, 5, origin::Replaced{g.key_id}, 600, source::Pair{}});
        list.notes.parties.push_back(Delegation{party, "P", Leader{Person{8, {}, {}}, leader}, o.key_id, 1});
        // Person 6 is in the snapshot with no removed key, person 5 is in it but has tombstones,
        // and person 7 is absent, which gives first use one accepted case and two different
        // refusals.
        list.first_use_snapshot = FirstUseSnapshot{1, {{Person{6, "Six", {}}, Role::Guest}, {Person{5, {}, {}}, Role::Guest}}};
        list.spent.endorse_ids.insert(ground(0x99));
        list.spent.invite_ids.insert(ground(0x98));
    }
    // Opens a store on a copy of the list, in strict (trusted devices) or observe mode. The denied
    // key stays in the list after deny_now, so the key counts still match World's list.
    ViewerKeyStore store(bool strict = false) const {
        ViewerKeyStore s = build_store("x", "y");
        ListProbe p;
        KeyList l = list;
        l.trusted_devices_mode = strict;
        p.outcome = ListProbe::Healthy{std::move(l)};
        // The mode is given twice, in the list and in the mode file; both come from the same flag
        // so that the two sources agree.
        p.mode_file = ModeFileState::of(strict);
        open_store(s, std::move(p));
        deny_now(s, {denied_owner.key_id});
        return s;
    }
    NewKey key(const ViewerKey& k, std::optional<ViewerKey> r = std::nullopt) const { return NewKey{k, "browser", "linux", r}; }
};

Person person(std::int64_t id) { return Person{id, "P", {}}; }

// Builds a grant that is consistent in itself. With an invitation of id 0x30, inv_id becomes 0x30
// too; without one it stays empty. Tests that need a broken grant spoil one field afterwards.
Grant grant_by(const ViewerKey& by, std::int64_t user, std::optional<InvitationSeen> inv, std::uint8_t id = 0x20) {
    Grant g{by.key_id, ground(id), std::nullopt, std::move(inv), person(user), std::nullopt};
    // Reads g.invitation, not inv, because inv has been moved from by now.
    if (g.invitation) g.inv_id = g.invitation->inv_id;
    return g;
}

// Each row should differ from an acceptable add in the point it names, since an earlier check
// would otherwise answer first. Precedence is tested as well: an unconfirmed pairing of a removed
// key gives KeyUnconfirmed in strict mode but Removed in observe mode.
TEST(CheckAdd, EachGroundsRefusals) {
    World w;
    InvitationSeen by_o{ground(0x30), w.o.key_id};
    Grant mismatched = grant_by(w.o, 9, by_o);
    // The invitation itself still says 0x30 and was made by the owner, so the differing ids are
    // what remains to refuse.
    mismatched.inv_id = ground(0x31);
    Grant stale = grant_by(w.o, 9, by_o);
    // Person 9 has no key in the list, so there is no earlier grant that token 1 could match.
    stale.grant_token = GrantToken{1};
    // The grant's own id, 0x20, is unspent; the invitation's 0x98 is the one already in the spent
    // set.
    Grant spent_invite = grant_by(w.o, 9, InvitationSeen{ground(0x98), w.o.key_id});
    // The owner signs the grant and the guest made the invitation, so the signer's role passes and
    // the inviter's is refused.
    Grant by_guest_invite = grant_by(w.o, 9, InvitationSeen{ground(0x30), w.g.key_id});
    struct Row {
        const char* name;
        bool strict;
        NewKey key;
        AddGround ground;
        std::optional<Code> code;  // none: accepted
        // Empty means that the text isn't compared. It is filled where one code covers several
        // reasons: FirstUseClosed, for example, stands for strict mode, a person outside the
        // snapshot and a person with a removed key.
        std::string text = {};
    } rows[] = {
        {"pair, a new key", false, w.key(w.fresh), Pair{person(9), Role::Owner, false}, std::nullopt},
        {"pair, the key at another person", false, w.key(w.g), Pair{person(9), Role::Guest, false}, Code::OtherPerson},
        {"pair, removed at another person", false, w.key(w.gone), Pair{person(9), Role::Guest, false}, Code::OtherPerson},
        {"pair unconfirmed of a removed key, strict", true, w.key(w.gone), Pair{person(5), Role::Guest, true},
         Code::KeyUnconfirmed},
        {"pair unconfirmed of a removed key, observe", false, w.key(w.gone), Pair{person(5), Role::Guest, true},
         Code::Removed},
        {"pair, user id 0", false, w.key(w.fresh), Pair{person(0), Role::Guest, false}, Code::Invalid,
         "not valid: telegram_user_id is not in 1..=2^53-1"},
        {"pair, the same guest key again", false, w.key(w.g), Pair{person(2), Role::Guest, false}, Code::AlreadyActive},
        {"pair unconfirmed, strict", true, w.key(w.fresh), Pair{person(9), Role::Guest, true}, Code::KeyUnconfirmed},
        {"endorse by an unknown key", false, w.key(w.fresh), Endorse{w.fresh.key_id, ground(2), 1}, Code::SignerUnknown},
        {"endorse by a removed key", false, w.key(w.fresh), Endorse{w.gone.key_id, ground(2), 1}, Code::SignerRemoved},
        {"endorse by a denied key", false, w.key(w.fresh), Endorse{w.denied_owner.key_id, ground(2), 1},
         Code::SignerRemoved},
        {"endorse with a spent id", false, w.key(w.fresh), Endorse{w.o.key_id, ground(0x99), 1}, Code::Spent},
        {"endorse of a replaced key", false, w.key(w.replaced), Endorse{w.o.key_id, ground(2), 1}, Code::Removed},
        {"endorse not later than the removal", false, w.key(w.gone), Endorse{w.o.key_id, ground(2), 500},
         Code::Removed},
        {"endorse later, for another person", false, w.key(w.gone), Endorse{w.o.key_id, ground(2), 501},
         Code::Removed, "key " + w.gone.key_id.text.substr(0, 8) + " was removed (pc) and this ground cannot bring it back"},
        {"grant", false, w.key(w.fresh), grant_by(w.o, 9, by_o), std::nullopt},
        {"grant by a guest's key", false, w.key(w.fresh), grant_by(w.g, 9, by_o), Code::NotOwner},
        {"grant to an owner", false, w.key(w.fresh), grant_by(w.o, 1, by_o), Code::GrantRole},
        {"grant over another token", false, w.key(w.fresh), stale, Code::GrantStale},
        {"grant without an invitation, strict", true, w.key(w.fresh), grant_by(w.o, 9, std::nullopt),
         Code::InviteMissing},
        {"grant with another invitation", false, w.key(w.fresh), mismatched, Code::InviteIdMismatch},
        {"grant invited by a guest", false, w.key(w.fresh), by_guest_invite, Code::InviteNotOwner},
        {"grant with a spent invitation", false, w.key(w.fresh), spent_invite, Code::InviteSpent},
        {"first use", false, w.key(w.fresh), FirstUse{6}, std::nullopt},
        {"first use, strict", true, w.key(w.fresh), FirstUse{6}, Code::FirstUseClosed,
         "first_use is closed: trusted devices mode is on"},
        {"first use, not in the snapshot", false, w.key(w.fresh), FirstUse{7}, Code::FirstUseClosed,
         "first_use is closed: the person is not in the snapshot"},
        {"first use, a removed key", false, w.key(w.fresh), FirstUse{5}, Code::FirstUseClosed,
         "first_use is closed: the person has a removed key"},
        {"first use of a removed key", false, w.key(w.gone), FirstUse{6}, Code::Removed},
        {"party", false, w.key(w.fresh), Party{w.party, w.leader.key_id, ground(0x40), person(9), std::nullopt},
         std::nullopt},
        {"party, not the leader", false, w.key(w.fresh), Party{w.party, w.o.key_id, ground(0x40), person(9), std::nullopt},
         Code::PartyLeader},
        {"party unknown", false, w.key(w.fresh), Party{ground(0x51), w.leader.key_id, ground(0x40), person(9), std::nullopt},
         Code::PartyLeader},
        {"party, a removed key (pc)", false, w.key(w.gone),
         Party{w.party, w.leader.key_id, ground(0x40), person(5), std::nullopt}, Code::Removed},
        {"the recovery key is the key", false, w.key(w.fresh, w.fresh), Pair{person(9), Role::Owner, false},
         Code::Invalid, "not valid: the recovery key is the device key itself"},
        {"the recovery key of another person, endorse", false, w.key(w.fresh, w.rpk), Endorse{w.g.key_id, ground(2), 1},
         Code::RpkConflict},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new store for each row, because the mode is fixed when the store is built.
        ViewerKeyStore store = w.store(row.strict);
        auto plan = check_add(store, row.key, row.ground, 1'000);
        if (!row.code) {
            ASSERT_TRUE(plan) << plan.error().display();
            // An accepted new key is appended, so it is the last one in the plan's list.
            EXPECT_EQ(plan->list.keys.back().key, row.key.key);
        } else {
            ASSERT_FALSE(plan);
            EXPECT_EQ(plan.error().code, *row.code) << plan.error().display();
            if (!row.text.empty()) {
                EXPECT_EQ(plan.error().display(), row.text);
            }
        }
        EXPECT_EQ(store.loaded()->keys.size(), w.list.keys.size());  // vetting only reads
    }
}

TEST(CheckAdd, WhatAnAcceptedAddWrites) {
    World w;
    ViewerKeyStore store = w.store();
    // A grant with its invitation: guest, both ids spent, invited by the owner.
    auto g = check_add(store, w.key(w.fresh), grant_by(w.o, 9, InvitationSeen{ground(0x30), w.o.key_id}), 1'000);
    ASSERT_TRUE(g);
    // A reference into the plan held by g, so it is valid as long as g is.
    const ListedKey& added = g->list.keys.back();
    EXPECT_EQ(added.role, Role::Guest);
    // The time comes from the last argument of check_add, not from a clock.
    EXPECT_EQ(added.added_at, 1'000);
    // The inviter is kept beside the granter; here both are the owner's key.
    EXPECT_EQ(std::get<source::Grant>(added.source).invite_by, w.o.key_id);
    EXPECT_TRUE(g->list.spent.grant_ids.contains(ground(0x20)));
    EXPECT_TRUE(g->list.spent.invite_ids.contains(ground(0x30)));
    EXPECT_EQ(g->what, fmt::format("added key {} of user 9 (guest, grant)", w.fresh.key_id.text.substr(0, 8)));

    // Observe mode: a grant without an invitation is written unconfirmed.
    auto loose = check_add(store, w.key(w.fresh), grant_by(w.o, 9, std::nullopt), 0);
    ASSERT_TRUE(loose);
    EXPECT_TRUE(loose->unconfirmed);

    // An endorsement later than the removal by the same person lifts the tombstone.
    ViewerKeyStore five = w.store();
    // World has no active key of person 5, and an endorsement lifts a tombstone just for the
    // signer's own person, so person 5 gets an owner key here. The table shows the counterpart:
    // person 1 endorsing at 501 is refused.
    five.loaded()->keys.push_back(listed(fresh_key(), 5));
    five.loaded()->keys.back().role = Role::Owner;
    const KeyId five_owner = five.loaded()->keys.back().key.key_id;
    auto lift = check_add(five, w.key(w.gone), Endorse{five_owner, ground(2), 501}, 0);
    ASSERT_TRUE(lift) << lift.error().display();
    EXPECT_EQ(lift->lifted, "pc");
    // Of the two tombstones of person 5 just the one for this key goes, and the one for the
    // replaced key stays: 2 becomes 1.
    EXPECT_EQ(lift->list.tombstones.size(), w.list.tombstones.size() - 1);
    EXPECT_TRUE(lift->known_person);
    EXPECT_TRUE(lift->what.ends_with(", pc tombstone lifted)"));

    // The owner pairs his own guest-role key: the record is lifted, nothing appended.
    ViewerKeyStore own = w.store();
    // With Role::Guest the same pairing is refused as AlreadyActive; the higher role is what turns
    // it into a change of the existing record.
    auto lifted = check_add(own, w.key(w.g), Pair{person(2), Role::Owner, false}, 0);
    ASSERT_TRUE(lifted);
    EXPECT_EQ(lifted->list.keys.size(), w.list.keys.size());
    EXPECT_EQ(lifted->list.keys[1].role, Role::Owner);
    EXPECT_EQ(lifted->what, fmt::format("key {} of user 2 lifted to the owner's role (pair)", w.g.key_id.text.substr(0, 8)));

    // A pairing whose recovery key is another person's goes on without it.
    auto dropped = check_add(store, w.key(w.fresh, w.rpk), Pair{person(9), Role::Guest, false}, 0);
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(dropped->rpk_dropped);
    EXPECT_FALSE(dropped->list.keys.back().rpk);
    EXPECT_TRUE(dropped->what.ends_with(", without its recovery key)"));

    // A party member is unconfirmed as the key that signed the delegation.
    ViewerKeyStore party = w.store();
    // keys[0] is the owner's key whose id stands in the party's delegation. The flag passes from
    // that signer to the member, although the leader's key is the one named in the add.
    party.loaded()->keys[0].unconfirmed = true;
    auto member = check_add(party, w.key(w.fresh), Party{w.party, w.leader.key_id, ground(0x40), person(9), std::nullopt}, 0);
    ASSERT_TRUE(member);
    EXPECT_TRUE(member->unconfirmed);
}

TEST(CheckAdd, RoomOfTheList) {
    World w;
    ViewerKeyStore store = w.store();
    // A reference to the store's own list, so each change below is seen by the next check_add.
    KeyList& list = *store.loaded();
    // Sixteen keys fill the share of person 9; the seventeenth is refused although the whole list
    // has room.
    for (int i = 0; i < 16; ++i) list.keys.push_back(listed(fresh_key(), 9));
    EXPECT_EQ(check_add(store, w.key(w.fresh), Pair{person(9), Role::Guest, false}, 0).error().display(),
              "the list is full (per_person)");
    while (list.keys.size() < 256) list.keys.push_back(listed(fresh_key(), 10 + static_cast<std::int64_t>(list.keys.size())));
    // The filling started at 19 keys, so it used persons 29 to 265 with one key each. Person 7 has
    // none, which leaves the total of 256 as the reason.
    EXPECT_EQ(check_add(store, w.key(w.fresh), Pair{person(7), Role::Guest, false}, 0).error().text, "active");
    // Back to World's three keys, so that neither key limit can answer in place of the tombstone
    // one.
    list.keys.resize(3);
    // One key serves for all the filler tombstones, which saves generating thousands of them.
    const ViewerKey old = fresh_key();  // the count matters here, not the keys
    while (list.tombstones.size() < 4096) list.tombstones.push_back(RemovedKey{old, 3, origin::Pc{}, 0, source::Pair{}});
    EXPECT_EQ(check_add(store, w.key(w.fresh), Endorse{w.o.key_id, ground(2), 1}, 0).error().text, "tombstones");
    // A confirmed pairing at the PC has room up to 8,192.
    EXPECT_TRUE(check_add(store, w.key(w.fresh), Pair{person(9), Role::Guest, false}, 0));
    // Leaves World's own two tombstones, so the next refusal can't come from their number.
    list.tombstones.resize(2);
    // The limit counts the three sets together. World already has two spent ids, so 4,093 are
    // added to reach 4,095.
    for (int i = 0; list.spent.grant_ids.size() + list.spent.endorse_ids.size() + list.spent.invite_ids.size() < 4095; ++i) {
        list.spent.grant_ids.insert(GroundId{fmt::format("g{}", i)});
    }
    // An endorsement spends one id and ends at exactly 4,096, which still fits.
    EXPECT_TRUE(check_add(store, w.key(w.fresh), Endorse{w.o.key_id, ground(2), 1}, 0));
    // This grant spends two, its own id and the invitation's, and would end at 4,097. The
    // endorsement above left the count at 4,095, as its plan was not written.
    EXPECT_EQ(check_add(store, w.key(w.fresh), grant_by(w.o, 9, InvitationSeen{ground(0x30), w.o.key_id}), 0).error().text,
              "spent");
}

}  // namespace
}  // namespace halvern::core::viewer_keys
