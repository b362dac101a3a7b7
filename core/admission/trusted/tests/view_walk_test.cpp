/*
 * Checks the walks over a key list that the view is built from: how many listed keys hang below a
 * key, which attempts are still shown and in what order, and who is still waiting for a first key.
 * The lists are small and made by hand to hold the awkward cases, such as a loop of endorsements,
 * a removed key in the middle of a chain, equal times and a missing store.
 */
#include "core/admission/trusted/view_walk.hpp"

#include <gtest/gtest.h>

#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::trusted {
// This file's helpers, apart from the like-named ones of the module's other tests.
namespace view_walk_tests {
namespace {

namespace vk = viewer_keys;
using vk::testing::fresh_key;
using vk::testing::listed;
constexpr std::int64_t kNow = 10'000'000'000;

vk::ViewerKeyStore store_of(vk::KeyList list) {
    vk::ViewerKeyStore store = vk::build_store("x", "y");
    vk::ListProbe p;
    p.outcome = vk::ListProbe::Healthy{std::move(list)};
    vk::open_store(store, std::move(p));
    return store;
}

vk::KeySource endorsed_by(const vk::ViewerKey& by) { return vk::source::Endorse{by.key_id, vk::testing::ground(1)}; }

// Results stand in the order of `list.keys`. The root counts 2 because the walk goes through the
// removed `gone` to `below_gone` without counting `gone` itself, and `only_removed` stays at 0
// since its one dependent is a tombstone. The loop must end, and neither key counts itself.
TEST(ViewWalk, DependentsCountListedKeysBelowThroughRemovedOnes) {
    const vk::ViewerKey root = fresh_key(), child = fresh_key(), gone = fresh_key(), below_gone = fresh_key(),
                        lonely = fresh_key(), loop_a = fresh_key(), loop_b = fresh_key(), only_removed = fresh_key(),
                        removed_leaf = fresh_key();
    vk::KeyList list;
    list.keys.push_back(listed(root, 1));
    list.keys.push_back(listed(child, 1, endorsed_by(root)));
    list.keys.push_back(listed(below_gone, 1, endorsed_by(gone)));
    list.keys.push_back(listed(lonely, 2));
    list.keys.push_back(listed(loop_a, 3, endorsed_by(loop_b)));
    list.keys.push_back(listed(loop_b, 3, endorsed_by(loop_a)));
    list.keys.push_back(listed(only_removed, 4));
    auto tomb = [&](const vk::ViewerKey& k, vk::KeySource source) {
        vk::RemovedKey t;
        t.key = k;
        t.telegram_user_id = 1;
        t.source = std::move(source);
        list.tombstones.push_back(t);
    };
    tomb(gone, endorsed_by(root));
    tomb(removed_leaf, endorsed_by(only_removed));
    // root → child, gone → below_gone; the loop's two keys reach each other.
    EXPECT_EQ(key_dependents(list), (std::vector<std::size_t>{2, 0, 0, 0, 1, 1, 0}));
}

// An attempt of exactly `kAttemptShownMs` is kept and one a millisecond older is dropped, which
// leaves five of six. A person's attempts run from oldest to newest by `last_at`; the two at `kNow
// - 10` keep their list order, and a time in the future still counts as recent.
TEST(ViewWalk, RecentAttemptsAndAPersonsOrder) {
    vk::KeyList list;
    auto attempt = [&](std::int64_t user, std::int64_t last_at, std::string kind) {
        vk::Attempt a;
        a.telegram_user_id = user;
        a.key = fresh_key();
        a.kind = std::move(kind);
        a.first_at = last_at;
        a.last_at = last_at;
        list.notes.attempts.push_back(a);
    };
    attempt(5, kNow - kAttemptShownMs, "thirty days");
    attempt(5, kNow - kAttemptShownMs - 1, "older");
    attempt(5, kNow + 1'000, "future");
    attempt(5, kNow - 10, "first of two");
    attempt(6, kNow, "another person");
    attempt(5, kNow - 10, "second of two");
    const vk::ViewerKeyStore store = store_of(list);
    EXPECT_EQ(recent_attempts(&store, kNow).size(), 5u);
    std::vector<std::string> kinds;
    for (const AttemptEntry& e : person_attempts(&store, 5, kNow)) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"thirty days", "first of two", "second of two", "future"}));
    EXPECT_TRUE(person_attempts(nullptr, 5, kNow).empty());
}

// Of the snapshot's 4, 1, 2, 3, person 1 has a listed key and person 2 a tombstone, so 4 and 3
// remain, in snapshot order. No snapshot gives an empty list, while a damaged list gives no answer
// at all.
TEST(ViewWalk, WaitingAreThePeopleWhoNeverHadAKey) {
    vk::KeyList list;
    list.keys.push_back(listed(fresh_key(), 1));
    vk::RemovedKey t;
    t.key = fresh_key();
    t.telegram_user_id = 2;
    list.tombstones.push_back(t);
    vk::ViewerKeyStore no_snapshot = store_of(list);
    EXPECT_EQ(first_use_waiting(no_snapshot), std::vector<std::int64_t>{});
    auto person = [](std::int64_t id) { return vk::SnapshotPerson{vk::Person{id, {}, {}}, vk::Role::Guest}; };
    list.first_use_snapshot = vk::FirstUseSnapshot{1, {person(4), person(1), person(2), person(3)}};
    vk::ViewerKeyStore store = store_of(list);
    EXPECT_EQ(first_use_waiting(store), (std::vector<std::int64_t>{4, 3}));
    store.list = vk::Damage{};
    EXPECT_FALSE(first_use_waiting(store));
    EXPECT_TRUE(recent_attempts(&store, kNow).empty());
}

}  // namespace
}  // namespace view_walk_tests
}  // namespace halvern::core::trusted
