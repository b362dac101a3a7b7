/*
 * Builds views from hand-made key lists and compares what the window would read. The fixture opens
 * a store with the list, attaches the publisher, which publishes once immediately, and reads the
 * latest view from the slot. Tests that change the store or state afterwards publish again by
 * hand, because a view already sent does not follow such changes. Covered are people and their
 * roles, the owner device, the fullness bounds, damaged lists and session counts that do or do not
 * cause a publication.
 */
#include "core/admission/trusted/view.hpp"

#include <gtest/gtest.h>

#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::trusted {
// This file's helpers, apart from the like-named ones of the module's other tests.
namespace view_tests {
namespace {

namespace vk = viewer_keys;
using vk::testing::fresh_key;
// Larger than `kAttemptShownMs`, so an attempt of exactly that age still has a positive time.
constexpr std::int64_t kNow = 10'000'000'000;

vk::ListedKey key_of(std::int64_t user, vk::Role role, bool unconfirmed = false, vk::KeySource source = vk::source::Pair{}) {
    vk::ListedKey k = vk::testing::listed(fresh_key(), user, std::move(source));
    k.role = role;
    k.unconfirmed = unconfirmed;
    return k;
}

// `attach_view` keeps references to `state` and `pub`, and the state points at `store`, so a World
// must not be copied or moved. The store is set before attaching because attaching already builds
// a view.
struct World {
    vk::ViewerKeyStore store = vk::build_store("x", "y");
    TrustedState state;
    ViewPublisher pub;

    explicit World(vk::KeyList list) {
        vk::ListProbe p;
        p.outcome = vk::ListProbe::Healthy{std::move(list)};
        vk::open_store(store, std::move(p));
        state.store = &store;
        attach_view(state, pub, [] { return std::uint64_t{kNow}; });
    }
    std::shared_ptr<const TrustedView> view() const { return pub.slot.get(); }
};

TEST(TrustedView, PeopleDevicesAndTheirRoles) {
    vk::KeyList list;
    list.trusted_devices_mode = true;
    list.keys.push_back(key_of(7, vk::Role::Owner, true));  // unconfirmed owner
    list.keys.push_back(key_of(8, vk::Role::Guest));
    list.keys.push_back(key_of(7, vk::Role::Owner));  // confirmed: ready
    list.keys.push_back(key_of(9, vk::Role::Owner));  // denied below
    // The signer is the key at index 2, the second device of user 7, so that device's dependents
    // become 1. The key at index 0 belongs to the same person but signed nothing and keeps 0.
    list.keys.push_back(key_of(8, vk::Role::Guest, false, vk::source::Endorse{list.keys[2].key.key_id, vk::testing::ground(1)}));
    const vk::ViewerKey gone = fresh_key();
    list.keys.push_back(key_of(10, vk::Role::Guest, false, vk::source::Grant{gone.key_id, vk::testing::ground(2), {}, {}}));
    list.keys[2].added_at = 2'000;
    list.keys[2].person.first_name = "Newest";
    vk::Attempt a;
    a.telegram_user_id = 11;
    a.key = fresh_key();
    a.last_at = kNow - kAttemptShownMs;
    list.notes.attempts.push_back(a);
    World w(list);
    // The denial and the binding come after the first publication, so the explicit one below is
    // needed to show them, and it makes `rev` 2.
    vk::deny_now(w.store, {list.keys[3].key.key_id});
    w.state.bound_owners = {11};
    publish_view(w.state, "test");

    auto v = w.view();
    EXPECT_EQ(v->rev, 2u);
    EXPECT_FALSE(v->damage);
    EXPECT_TRUE(v->trusted_mode);
    EXPECT_EQ(v->owner_device, OwnerDevice::Ready);
    ASSERT_EQ(v->people.size(), 5u);
    const PersonView& ann = v->people[0];
    EXPECT_EQ(ann.telegram_user_id, 7);
    EXPECT_EQ(ann.first_name, "Newest");
    EXPECT_EQ(ann.devices.size(), 2u);
    EXPECT_EQ(ann.devices[1].dependents, 1u);  // the key it endorsed
    EXPECT_EQ(ann.role, vk::Role::Owner);
    const PersonView& guest = v->people[1];
    EXPECT_EQ(guest.role, vk::Role::Guest);
    EXPECT_FALSE(guest.needs_second_step);
    ASSERT_EQ(guest.devices.size(), 2u);
    ASSERT_TRUE(guest.devices[1].by);
    EXPECT_EQ(guest.devices[1].source, "endorse");
    // A denied owner key: a guest who still needs the second step.
    EXPECT_EQ(v->people[2].role, vk::Role::Guest);
    EXPECT_TRUE(v->people[2].needs_second_step);
    // Endorsed by a key gone from the list: its id, not its kind.
    EXPECT_FALSE(v->people[3].devices[0].by);
    EXPECT_EQ(v->people[3].devices[0].by_key_id, gone.key_id);
    // A person with attempts only, bound as owner.
    EXPECT_EQ(v->people[4].telegram_user_id, 11);
    EXPECT_TRUE(v->people[4].devices.empty());
    EXPECT_EQ(v->people[4].attempts.size(), 1u);
    EXPECT_TRUE(v->people[4].needs_second_step);
    // The attempt exactly 30 days old ages out now.
    EXPECT_EQ(w.state.age_out_at, kNow);
}

// One confirmed owner key is enough for Ready, whatever its place in the list, and guest keys do
// not count. Tombstones and spent ids are held against their bounds separately: 4,095 of both is
// not full, though together they pass 4,096.
TEST(TrustedView, OwnerDeviceAndFullness) {
    struct Row {
        const char* what;
        std::vector<std::pair<vk::Role, bool>> keys;  // role, unconfirmed
        std::size_t tombstones;
        std::size_t spent;
        OwnerDevice owner;
        bool full;
    };
    const Row rows[] = {
        {"empty", {}, 0, 0, OwnerDevice::NeedsDevice, false},
        {"unconfirmed then confirmed", {{vk::Role::Owner, true}, {vk::Role::Owner, false}}, 0, 0, OwnerDevice::Ready, false},
        {"both unconfirmed", {{vk::Role::Owner, true}, {vk::Role::Owner, true}}, 0, 0, OwnerDevice::NeedsConfirm, false},
        {"guests only", {{vk::Role::Guest, false}}, 0, 0, OwnerDevice::NeedsDevice, false},
        {"4,095 tombstones and spent ids", {}, 4'095, 4'095, OwnerDevice::NeedsDevice, false},
        {"4,096 tombstones", {}, 4'096, 0, OwnerDevice::NeedsDevice, true},
        {"4,096 spent ids", {}, 0, 4'096, OwnerDevice::NeedsDevice, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        vk::KeyList list;
        for (auto [role, unconfirmed] : r.keys) list.keys.push_back(key_of(1, role, unconfirmed));
        for (std::size_t i = 0; i < r.tombstones; ++i) {
            vk::RemovedKey t;
            // Numbered ids keep the tombstones distinct; the spent ids below need it more, since
            // equal ones would merge in their set and fall short of the bound.
            t.key.key_id.text = std::to_string(i);
            list.tombstones.push_back(t);
        }
        for (std::size_t i = 0; i < r.spent; ++i) list.spent.grant_ids.insert(vk::GroundId{std::to_string(i)});
        World w(list);
        EXPECT_EQ(w.view()->owner_device, r.owner);
        EXPECT_EQ(w.view()->full, r.full);
    }
}

// A reset depends on the kind of damage, and a restore needs that same permission plus a
// restorable backup. So a backup changes nothing for a newer version or an unreadable file, while
// it turns `can_restore` on for a file that does not parse.
TEST(TrustedView, ADamagedListOrNoStore) {
    struct Row {
        vk::DamageKind kind;
        bool restorable;
        DamageView damage;
    };
    const Row rows[] = {
        {vk::DamageKind::NewerVersion, true, {"newer_version", false, false}},
        {vk::DamageKind::Unreadable, true, {"unreadable", false, false}},
        {vk::DamageKind::NotParsable, false, {"not_parsable", false, true}},
        {vk::DamageKind::NotParsable, true, {"not_parsable", true, true}},
    };
    for (const Row& r : rows) {
        World w(vk::KeyList{});
        w.store.list = vk::Damage{r.kind, "x"};
        // A damaged list cannot give the switch, so the view takes it from here; 0 is the one
        // value that turns it off.
        w.store.mode_file = 0;
        w.state.backup_restorable = r.restorable;
        publish_view(w.state, "damaged");
        EXPECT_EQ(w.view()->damage, r.damage);
        EXPECT_FALSE(w.view()->trusted_mode);
        EXPECT_TRUE(w.view()->people.empty());
        EXPECT_FALSE(w.state.age_out_at);
    }
    // Without a store there is no `mode_file` to ask, and the view falls back to the mode being
    // on.
    TrustedState none;
    ViewPublisher pub;
    publish_view_now(none, pub, "attached", kNow);
    EXPECT_EQ(pub.slot.get()->damage, (DamageView{"unreadable", false, false}));
    EXPECT_TRUE(pub.slot.get()->trusted_mode);
    EXPECT_EQ(pub.slot.get()->token, 1u);
}

// The slot's version counts publications, so it shows that repeating a count sends nothing. Going
// 0, 1, 1 sends one view, with token 2 and `clean` false because a session is live.
TEST(TrustedView, TheSameCountPublishesNothing) {
    World w(vk::KeyList{});
    const std::uint64_t version = w.pub.slot.version();
    sessions_changed(w.state, 0);
    EXPECT_EQ(w.pub.slot.version(), version);
    sessions_changed(w.state, 1);
    sessions_changed(w.state, 1);
    EXPECT_EQ(w.pub.slot.version(), version + 1);
    EXPECT_EQ(w.view()->token, 2u);
    EXPECT_FALSE(w.view()->clean);
}

}  // namespace
}  // namespace view_tests
}  // namespace halvern::core::trusted
