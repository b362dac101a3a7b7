/*
 * Drives store_binding_rule over stores built in memory and checks whom the rule takes, which keys
 * it denies, what it notes in the store and what it logs. A test fills a KeyList, store_of opens a
 * healthy store over it, and the rule then gets a map of the people bound now and a fixed time.
 * The rule weighs that map against the keys, the attempts and the last_bindings kept from an
 * earlier run, and replaces last_bindings when it is done. That stored list is state carried from
 * run to run, so a second call with the same map has nothing left to note.
 */
#include "core/admission/viewer_keys/store/binding_rule.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::viewer_keys {
namespace {

using testing::fresh_key;
using testing::listed;

// Large enough that the oldest time used below, kNow - 2'592'000'001, is still positive.
constexpr std::int64_t kNow = 10'000'000'000;

// Each call draws a fresh key, so two calls for one user give two keys with different ids.
ListedKey key_of(std::int64_t user, Role role, std::int64_t added_at) {
    ListedKey k = listed(fresh_key(), user);
    k.role = role;
    k.added_at = added_at;
    return k;
}

// Takes the list by value: a test that passes an lvalue keeps its own copy and can still look up
// key ids by index after the store is open.
ViewerKeyStore store_of(KeyList list) {
    ViewerKeyStore store = build_store("x", "y");
    ListProbe p;
    p.outcome = ListProbe::Healthy{std::move(list)};
    p.mode_file = ModeFileState::observe();
    open_store(store, std::move(p));
    return store;
}

TEST(BindingRule, WhoIsTakenAndWhoStays) {
    KeyList list;
    list.keys.push_back(key_of(1, Role::Owner, 0));             // bound owner
    list.keys.push_back(key_of(2, Role::Guest, 0));             // unbound guest: taken
    list.keys.push_back(key_of(3, Role::Owner, 0));  // unbound, but owns a working key
    list.keys.push_back(key_of(3, Role::Guest, 0));
    // One unit short of the 600'000 grace, so the rule leaves this key alone and reports when to
    // come back: kNow - 599'999 + 600'000 = kNow + 1.
    list.keys.push_back(key_of(4, Role::Guest, kNow - 599'999));  // graced
    list.keys.push_back(key_of(5, Role::Guest, kNow - 600'000));  // the grace is over
    list.keys.push_back(key_of(6, Role::Guest, 0));             // in last_bindings, keys denied already
    list.notes.last_bindings = std::vector<KnownBinding>{{6, Role::Guest}, {7, Role::Guest}};
    Attempt recent;
    recent.telegram_user_id = 8;
    recent.key = fresh_key();
    // Exactly 2'592'000'000 old still counts as recent; the second attempt, one unit older, does
    // not.
    recent.last_at = kNow - 2'592'000'000;
    Attempt old = recent;
    old.telegram_user_id = 9;
    old.last_at = kNow - 2'592'000'001;
    list.notes.attempts = {recent, old};
    ViewerKeyStore store = store_of(list);
    // Denied before the rule runs, so that user 6 is taken without a key left to deny: out->denied
    // below holds the keys of 2 and 5 alone.
    deny_now(store, {list.keys[6].key.key_id});

    // Opened after deny_now, so the lines searched below come from the rule.
    log::ScopedCapture capture;
    auto out = store_binding_rule(store, {{1, Role::Owner}}, kNow);
    ASSERT_TRUE(out);
    // 7 has no key but is in the stored list: taken with none, as 6 whose keys are denied already.
    EXPECT_EQ(out->taken, (std::vector<std::int64_t>{2, 5, 6, 7}));
    EXPECT_EQ(out->denied, (std::vector<KeyId>{list.keys[1].key.key_id, list.keys[5].key.key_id}));
    EXPECT_EQ(out->due_at, kNow - 599'999 + 600'000);
    EXPECT_TRUE(out->rotated);
    EXPECT_TRUE(out->list_noted);
    EXPECT_TRUE(std::holds_alternative<origin::Server>(store.carried.at(list.keys[1].key.key_id).origin));
    EXPECT_FALSE(is_denied(store, list.keys[3].key.key_id));
    EXPECT_FALSE(is_denied(store, list.keys[4].key.key_id));
    auto taken = capture->find(kStoreTarget,
                               "viewer keys: the rule: not named by the current binding list: their guest-role keys "
                               "leave (origin server), they leave the stored list; their sessions end");
    // One line for each person taken, in the order of out->taken, so index 2 is user 6, whose
    // guest key was denied beforehand.
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(taken[2].field_text("guest_keys"), "0");
    auto run = capture->find(kStoreTarget, "viewer keys: the binding list's rule run (in memory; the next write carries it)");
    ASSERT_EQ(run.size(), 1u);
    // People 1-7 and 8 (a recent attempt); 9's attempt is too old to count.
    EXPECT_EQ(run[0].field_text("unnamed"), "7");
    EXPECT_EQ(run[0].field_text("graced"), "1");
    EXPECT_EQ(run[0].field_text("in_order"), "2");  // 3 owns a working key; 8 was never stored
    // The stored list now holds the bound people with keys.
    EXPECT_EQ(store.loaded()->notes.last_bindings, (std::vector<KnownBinding>{{1, Role::Owner}}));

    // The same list again changes nothing.
    auto again = store_binding_rule(store, {{1, Role::Owner}}, kNow);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->list_noted);
}

// With no stored list there is no earlier binding to compare with. User 1 is unbound but keeps an
// owner key, and user 2 has just a tombstone, which does not make anyone a person to take.
TEST(BindingRule, AFirstRunStoresTheListAndTakesNobodyWithoutKeys) {
    KeyList list;
    list.keys.push_back(key_of(1, Role::Owner, 0));
    list.tombstones.push_back(RemovedKey{fresh_key(), 2, origin::Pc{}, 0, source::Pair{}});
    ViewerKeyStore store = store_of(list);
    auto out = store_binding_rule(store, {}, kNow);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->taken.empty());
    EXPECT_TRUE(out->list_noted);
    EXPECT_FALSE(out->rotated);
    // Now an empty list, no longer an absent one: the next run can tell that nobody was bound from
    // not knowing.
    EXPECT_EQ(store.loaded()->notes.last_bindings, std::vector<KnownBinding>{});
}

// The stored list holds 4096 people. The 200 with keys (4801 to 5000) are sure of a place, and the
// other 3896 places go to the lowest ids, 1 to 3896. The result is in id order, so index 3895 is
// user 3896 and index 3896 is user 4801. Left out are 3897 to 4800, 5000 - 4096 = 904 people.
TEST(BindingRule, TheStoredListKeepsThePeopleWithKeysFirst) {
    KeyList list;
    std::map<std::uint64_t, Role> bindings;
    for (std::uint64_t user = 1; user <= 5000; ++user) bindings[user] = Role::Guest;
    for (std::int64_t user = 4801; user <= 5000; ++user) list.keys.push_back(key_of(user, Role::Guest, 0));
    ViewerKeyStore store = store_of(list);
    log::ScopedCapture capture;
    auto out = store_binding_rule(store, bindings, kNow);
    ASSERT_TRUE(out);
    const auto& kept = *store.loaded()->notes.last_bindings;
    ASSERT_EQ(kept.size(), 4096u);
    EXPECT_EQ(kept[3895].telegram_user_id, 3896);
    EXPECT_EQ(kept[3896].telegram_user_id, 4801);
    EXPECT_EQ(kept.back().telegram_user_id, 5000);
    auto warn = capture->find(kStoreTarget,
                              "viewer keys: more bindings than the last known list keeps: the people with keys first, "
                              "the rest left out (an unbind of theirs while away is not seen)");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field_text("left_out"), "904");
}

// The rule answers with a refusal when the store waits for a reopen or its list is damaged. The
// flag is cleared before the list is replaced, so that the second refusal can come from the damage
// alone.
TEST(BindingRule, NotRunOnAStoreThatCannotTell) {
    ViewerKeyStore store = store_of(KeyList{});
    store.needs_reopen = true;
    EXPECT_EQ(store_binding_rule(store, {}, kNow).error().code, StoreRefusal::Code::NeedsReopen);
    store.needs_reopen = false;
    store.list = Damage{};
    EXPECT_EQ(store_binding_rule(store, {}, kNow).error().code, StoreRefusal::Code::Damaged);
}

}  // namespace
}  // namespace halvern::core::viewer_keys
