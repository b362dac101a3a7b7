/*
 * Exercises the staging of changes to the key store: adding a key, noting a key's use and taking
 * the first-use snapshot. Each test stages a change against a store on disk, checks the result and
 * the captured log lines, then lands the change and compares what the file and the memory hold. A
 * staged change stays in flight until it lands, and several expectations depend on that order.
 */
#include "core/admission/viewer_keys/store/admission_changes.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log/capture_sink.hpp"
#include "core/admission/viewer_keys/tests/store_on_disk.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::viewer_keys {
namespace {

using testing::fresh_key;
using testing::listed;
using testing::OnDisk;

TEST(AdmissionChanges, AnAddIsStagedWrittenAndHandsBackItsPlan) {
    OnDisk d;
    ViewerKey owner = fresh_key();
    KeyList list;
    list.keys.push_back(listed(owner, 1));
    d.seed(list);
    d.open();
    NewKey key{fresh_key(), "browser", "linux", std::nullopt};
    // Opened before the staging, because the log lines checked below are written during it.
    log::ScopedCapture capture;
    auto staged = stage_add(d.store, key, add_ground::Pair{Person{9, "Nine", {}}, Role::Guest, false}, 2'000);
    ASSERT_TRUE(staged.result.change());
    ASSERT_TRUE(staged.context);
    auto line = capture->find(kStoreTarget, "viewer keys: add staged");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("lifted"), "-");
    EXPECT_EQ(line[0].field_text("ground"), "pair");

    // The first add is staged but not landed, so a second one, for another key and person, is
    // refused as busy.
    auto busy = stage_add(d.store, NewKey{fresh_key(), "phone", "ios", std::nullopt},
                          add_ground::Pair{Person{10, {}, {}}, Role::Guest, false}, 2'000);
    ASSERT_TRUE(busy.result.refusal());
    auto refused = capture->find(kStoreTarget, "viewer keys: add refused (another change to the trusted-keys file is not "
                                               "finished yet; try again after it)");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field_text("reason"), "busy");

    auto outcome = d.land(std::move(*staged.result.change()), *staged.context);
    ASSERT_TRUE(outcome.installed());
    EXPECT_EQ(outcome.installed()->context.kid, key.key.key_id);
    EXPECT_EQ(outcome.installed()->context.user_id, 9);
    EXPECT_EQ(d.on_disk().keys.back().key, key.key);
    // The time written is the one given when the add was staged.
    EXPECT_EQ(d.on_disk().keys.back().added_at, 2'000);
}

TEST(AdmissionChanges, AKeysUseIsWrittenOnlyWhenTheFilesValueIsOld) {
    OnDisk d;
    ViewerKey used = fresh_key();
    ViewerKey never = fresh_key();
    KeyList list;
    list.keys.push_back(listed(used, 1));
    list.keys.back().last_used_at = 1'000'000;
    list.keys.push_back(listed(never, 2));
    d.seed(list);
    d.open();
    using admission_change::Touch;
    log::ScopedCapture capture;
    // The use is 599'999 after the file's value of 1'000'000, which still counts as recent, so
    // only memory moves.
    EXPECT_TRUE(stage_admission_change(d.store, Touch{used.key_id}, 1'599'999).result.nothing());
    EXPECT_EQ(capture->count("viewer keys: use noted in memory; the file's value is recent"), 1u);
    EXPECT_EQ(d.store.loaded()->keys[0].last_used_at, 1'599'999);

    // This key was given no earlier use above, so even a use at time 5 is staged for writing.
    auto first_use = stage_admission_change(d.store, Touch{never.key_id}, 5);
    ASSERT_TRUE(first_use.result.change());
    EXPECT_EQ(first_use.result.change()->what, fmt::format("key {} used", never.key_id.text.substr(0, 8)));
    // While that change is in flight the use is noted in memory only.
    EXPECT_TRUE(stage_admission_change(d.store, Touch{used.key_id}, 1'600'000).result.nothing());
    auto later = capture->find(kStoreTarget, "viewer keys: use noted in memory; written with a later change");
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].field_text("reason"), "busy");
    ASSERT_TRUE(d.land(std::move(first_use.result)).installed());
    // That write copied the list before the second use; memory keeps the later
    // one over the install, and the next write of any change carries it.
    EXPECT_EQ(d.on_disk().keys[0].last_used_at, 1'599'999);
    EXPECT_EQ(d.store.loaded()->keys[0].last_used_at, 1'600'000);
    ASSERT_TRUE(d.land(stage_switch(d.store, true)).installed());
    EXPECT_EQ(d.on_disk().keys[0].last_used_at, 1'600'000);

    // Nothing is in flight any more, so the refusal is about the unknown key and not about a busy
    // store.
    EXPECT_EQ(stage_admission_change(d.store, Touch{fresh_key().key_id}, 0).result.refusal()->code,
              StoreRefusal::Code::NotFound);
}

TEST(AdmissionChanges, TheFirstUseSnapshotIsTakenOnce) {
    OnDisk d;
    d.open();
    using admission_change::Snapshot;
    // All 257 entries name the same person, so the refusal shows that the limit applies to the
    // list as offered, before duplicates are merged.
    std::vector<SnapshotPerson> too_many(257, SnapshotPerson{Person{1, {}, {}}, Role::Guest});
    auto refused = stage_admission_change(d.store, Snapshot{too_many}, 1);
    ASSERT_TRUE(refused.result.refusal());
    EXPECT_EQ(refused.result.refusal()->display(), "not valid: 257 people in the snapshot");
    // A refused snapshot must not leave the store busy, or the staging below would fail.
    EXPECT_FALSE(d.store.in_flight);

    log::ScopedCapture capture;
    // Of these four entries, id 0 is skipped and the two for id 3 become one guest. That leaves
    // Ann as guest and id 4 as owner: 2 people, 1 owner.
    std::vector<SnapshotPerson> offered = {
        {Person{3, "Ann", {}}, Role::Owner},
        {Person{0, "Zero", {}}, Role::Owner},
        {Person{4, {}, {}}, Role::Owner},
        {Person{3, "Other", {}}, Role::Guest},
    };
    auto staged = stage_admission_change(d.store, Snapshot{offered}, 77);
    ASSERT_TRUE(staged.result.change());
    EXPECT_EQ(staged.result.change()->what, "first_use snapshot taken: 2 people, 1 owner(s)");
    EXPECT_EQ(capture->count("viewer keys: first_use snapshot: a person with a user id out of range; skipped"), 1u);
    auto twice = capture->find(kStoreTarget, "viewer keys: first_use snapshot: a person listed twice; kept once with the lesser role");
    ASSERT_EQ(twice.size(), 1u);
    EXPECT_EQ(twice[0].field_text("kept"), "guest");
    ASSERT_TRUE(d.land(std::move(staged.result)).installed());
    const auto& snapshot = d.on_disk().first_use_snapshot;
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->taken_at, 77);
    ASSERT_EQ(snapshot->people.size(), 2u);
    // The merged entry keeps the name from the first listing while taking the role from the
    // second.
    EXPECT_EQ(snapshot->people[0].person.first_name, "Ann");
    EXPECT_EQ(snapshot->people[0].role, Role::Guest);

    // A later snapshot is not an error: it stages nothing once one has been taken. Empty notes
    // likewise stage nothing.
    EXPECT_TRUE(stage_admission_change(d.store, Snapshot{{{Person{5, {}, {}}, Role::Owner}}}, 80).result.nothing());
    EXPECT_TRUE(stage_admission_change(d.store, admission_change::Notes{}, 80).result.nothing());
}

}  // namespace
}  // namespace halvern::core::viewer_keys
