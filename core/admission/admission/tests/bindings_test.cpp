/*
 * Tests how a change of the server's bindings and the unbinding of a person reach the
 * trusted-devices state. Each test builds a World whose key list holds an owner, a guest with two
 * keys, a person with both roles and two removed keys on either side of the age limit. The calls
 * under test then work on that store and on the operation queue, and the recorded publications and
 * queued operations are compared.
 */
#include "core/admission/admission/bindings.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/admission/admission/tests/recording_neighbours.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::admission {
namespace {

// Larger than 30 days in milliseconds (2,592,000,000), so the tombstone times computed from it
// stay positive.
constexpr std::int64_t kNow = 10'000'000'000;

using testing::RecordingNeighbours;

vk::ListedKey key_of(std::int64_t user, vk::Role role) {
    vk::ListedKey k = vk::testing::listed(vk::testing::fresh_key(), user);
    k.role = role;
    return k;
}

// The order of the keys matters: the tests take keys[1] and keys[2] as the two guest keys of
// person 8. The state points at the store inside the same object and the publish callback captures
// `this`, so a World must stay where it was built.
struct World {
    Admission a;
    vk::ViewerKeyStore store = vk::build_store("x", "y");
    trusted::TrustedState t;
    RecordingNeighbours n;
    std::vector<std::string> published;
    vk::KeyList list;

    World() {
        list.keys.push_back(key_of(7, vk::Role::Owner));
        list.keys.push_back(key_of(8, vk::Role::Guest));
        list.keys.push_back(key_of(8, vk::Role::Guest));
        list.keys.push_back(key_of(9, vk::Role::Guest));  // 9 holds an owner key too
        list.keys.push_back(key_of(9, vk::Role::Owner));
        vk::RemovedKey old;
        old.key = vk::testing::fresh_key();
        old.telegram_user_id = 11;
        // One millisecond past the age limit, while the second tombstone lies exactly on it;
        // together they pin the boundary as inclusive.
        old.at = kNow - kKnownTombstoneMs - 1;
        list.tombstones.push_back(old);
        vk::RemovedKey recent = old;
        recent.telegram_user_id = 12;
        recent.at = kNow - kKnownTombstoneMs;
        list.tombstones.push_back(recent);
        vk::ListProbe p;
        p.outcome = vk::ListProbe::Healthy{list};
        vk::open_store(store, std::move(p));
        store.written_notes = store.loaded()->notes;
        t.store = &store;
        t.publish = [this](std::string_view reason, std::string_view) { published.emplace_back(reason); };
    }
};

TEST(Bindings, TheServersWordReachesEveryPlaceThatDecidesByIt) {
    World w;
    w.n.bindings = {{7, vk::Role::Owner}, {8, vk::Role::Guest}, {10, std::nullopt}};
    // Before agent_ready on this connection no current list is made.
    bindings_changed(w.a, w.t, w.n, "binding_added");
    // The flag is true for anyone who is not an owner, so person 10, bound without a role, counts
    // like guest 8.
    EXPECT_EQ(w.a.bound_people, (std::map<std::int64_t, bool>{{7, false}, {8, true}, {10, true}}));
    EXPECT_EQ(w.t.bound_owners, (std::set<std::int64_t>{7}));
    EXPECT_FALSE(w.t.current_list);
    ASSERT_EQ(w.n.games.size(), 1u);
    EXPECT_EQ(w.n.games[0].second, "binding_added");
    EXPECT_EQ(w.published, std::vector<std::string>{"bound owners"});

    // The same owners again: nothing published.
    w.t.current_list.emplace();
    // With a current list present the call fills it from the bindings. The owners are still {7},
    // so the number of publications stays at 1.
    bindings_changed(w.a, w.t, w.n, "agent_ready");
    EXPECT_EQ(w.published.size(), 1u);
    EXPECT_EQ(*w.t.current_list, w.a.bound_people);

    // A guest turns owner: the list and the owners change.
    w.n.bindings[1].role = vk::Role::Owner;
    // Person 8 moves from guest to owner, which changes the owner set to {7, 8} and brings the
    // second publication.
    bindings_changed(w.a, w.t, w.n, "owner_changed");
    EXPECT_EQ(w.t.bound_owners, (std::set<std::int64_t>{7, 8}));
    EXPECT_EQ(w.t.current_list->at(8), false);
    EXPECT_EQ(w.published.size(), 2u);
}

// Each row gives the person, the role passed in and whether the call should act. An owner role or
// a working owner key prevents it. Persons 20 and 30 both have no key, but 30 comes with an
// explicit guest role and is acted on.
TEST(PersonUnbound, WhoseKeysAreTouched) {
    struct Row {
        const char* what;
        std::int64_t user;
        std::optional<vk::Role> role;
        bool decided;
    };
    const Row rows[] = {
        {"a guest the server unbinds", 8, std::nullopt, true},
        {"a bound owner", 8, vk::Role::Owner, false},
        {"a guest with a working owner key", 9, std::nullopt, false},
        {"a person never seen", 20, std::nullopt, false},
        {"a tombstone older than 30 days", 11, std::nullopt, false},
        {"a tombstone of 30 days", 12, std::nullopt, true},
        {"a guest the PC unbinds, no key", 30, vk::Role::Guest, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        World w;
        EXPECT_EQ(person_unbound(w.t, r.user, r.role, vk::RemovalBy::Server, 0, kNow), r.decided);
        // keys[1] belongs to person 8, so it may be denied only by a row that unbinds that person.
        const bool denied = vk::is_denied(w.store, w.list.keys[1].key.key_id);
        EXPECT_EQ(denied, r.user == 8 && r.decided);
    }
}

TEST(PersonUnbound, AGuestsKeysJoinTheirWaitingRemoval) {
    World w;
    int runs = 0;
    w.t.run = [&] { ++runs; };
    // The waiting removal names only the first of the two guest keys, so the call has something to
    // add and something it must not add twice.
    trusted::enqueue_op(w.t, trusted::QueuedOp{std::nullopt, {w.list.keys[1].key.key_id}, trusted::op::RemovePerson{8}, 0});
    ASSERT_TRUE(person_unbound(w.t, 8, vk::Role::Guest, vk::RemovalBy::Pc, 1, kNow));
    ASSERT_EQ(w.t.queue.size(), 1u);
    EXPECT_EQ(w.t.queue[0].keys, (std::vector<vk::KeyId>{w.list.keys[1].key.key_id, w.list.keys[2].key.key_id}));
    EXPECT_TRUE(vk::is_denied(w.store, w.list.keys[2].key.key_id));
    EXPECT_TRUE(w.store.carried.contains(w.list.keys[2].key.key_id));
    // Still one live operation: the second key joined the waiting one instead of opening another.
    EXPECT_EQ(w.t.live, 1u);
    EXPECT_EQ(runs, 1);
    // The server's removal of the same person is an operation of its own.
    ASSERT_TRUE(person_unbound(w.t, 8, std::nullopt, vk::RemovalBy::Server, 1, kNow));
    EXPECT_EQ(w.t.queue.size(), 2u);
    EXPECT_EQ(trusted::op_name(w.t.queue[1].op), "server_removes_guest");
}

TEST(PersonUnbound, NoListHereTouchesNothing) {
    World w;
    // Damage in place of a list leaves no keys to decide by, so the call must return false and
    // queue nothing.
    w.store.list = vk::Damage{};
    EXPECT_FALSE(person_unbound(w.t, 8, vk::Role::Guest, vk::RemovalBy::Pc, 0, kNow));
    EXPECT_TRUE(w.t.queue.empty());
}

}  // namespace
}  // namespace halvern::core::admission
