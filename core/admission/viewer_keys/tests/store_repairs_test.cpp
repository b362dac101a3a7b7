/*
 * Puts restores and resets of the viewer key list through real files in a temporary folder, then
 * checks what the disk and the store in memory hold afterwards. A test usually seeds a list,
 * spoils or moves the primary, opens the store again, stages a repair and lands it. Staging works
 * on the store in memory; the files change when the job runs inside land, which then ends the
 * change and, if it was written, installs it. A repair can therefore be staged without error and
 * still be abandoned at landing.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "base/log/capture_sink.hpp"
#include "core/admission/viewer_keys/store/changes.hpp"
#include "core/admission/viewer_keys/tests/lookup_answer.hpp"
#include "core/admission/viewer_keys/tests/store_on_disk.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::viewer_keys {
namespace {

using testing::answer_name;
using testing::fresh_key;
using testing::listed;

using testing::OnDisk;
using testing::put;
using testing::slurp;

// Follows one removed key from a denial in memory, through damage and a restore that lists it
// again, to a tombstone in the file. The key must not be answered active at any step.
TEST(Repairs, AKeyRemovedBeforeTheDamageStaysRefusedAfterTheRestore) {
    OnDisk d;
    ViewerKey owner = fresh_key();
    ViewerKey stolen = fresh_key();
    KeyList list;
    list.keys.push_back(listed(owner, 1));
    list.keys.push_back(listed(stolen, 2));
    list.keys.back().role = Role::Guest;
    d.seed(list);
    // The first seed finds no primary, so it has no earlier bytes to pass on. The second passes
    // the first list's bytes, and those become the backup.
    d.seed(list);  // the backup now holds the same list
    d.open();
    // Removed at the PC; the write has not landed when the file turns damaged.
    deny_now(d.store, {stolen.key_id});
    // Time 700 belongs to the removal, not to the write that carries it: the tombstone checked at
    // the end must show 700, although the restore runs at 5'000.
    carry_pending_removals(d.store, {stolen.key_id}, origin::Pc{}, 700);
    // Cut off after the colon, so the list no longer parses. The restore text names this damage as
    // not_parsable.
    put(d.list_path, "{\"version\":");
    d.open();
    EXPECT_STREQ(answer_name(lookup_key(d.store, stolen)), "damaged");

    // 5'000 is also the suffix of the copy kept of the damaged file,
    // viewer_keys.json.damaged-5000.
    auto restore = stage_restore(d.store, 5'000);
    ASSERT_TRUE(restore) << restore.error().display();
    EXPECT_EQ(restore->what,
              "restored from the backup at the PC over a damaged file (not_parsable); trusted devices mode kept off "
              "(mode file: observe)");
    ASSERT_TRUE(d.land(std::move(*restore), NoContext{}).installed());
    EXPECT_TRUE(fs::exists(d.tmp.path() / "viewer_keys.json.damaged-5000"));
    // The backup still lists the stolen key: memory keeps refusing it ...
    EXPECT_STREQ(answer_name(lookup_key(d.store, stolen)), "pending");
    EXPECT_STREQ(answer_name(lookup_key(d.store, owner)), "active");
    // ... and the next write removes it from the file.
    auto notes = stage_notes_write(d.store);
    // A null change would mean that staging found nothing to write or refused. The removal held in
    // memory is what this write has to carry.
    ASSERT_TRUE(notes.change());
    ASSERT_TRUE(d.land(std::move(*notes.change()), NoContext{}).installed());
    KeyList written = d.on_disk();
    ASSERT_EQ(written.tombstones.size(), 1u);
    EXPECT_EQ(written.tombstones[0].key, stolen);
    EXPECT_EQ(written.tombstones[0].at, 700);
    // The answer moves from pending to removed because the list itself now holds the tombstone.
    EXPECT_STREQ(answer_name(lookup_key(d.store, stolen)), "removed");
}

// Covers a primary that is gone while its backup remains. That counts as damage, not as an empty
// first start, so the keys in the backup are not silently dropped.
TEST(Repairs, RestoreOfABackupLeftAlone) {
    OnDisk d;
    KeyList list;
    list.keys.push_back(listed(fresh_key(), 1));
    // A recognisable token: the restored list must hold another one, so that the backup's old
    // token does not come back into force.
    list.notes.grant_token = std::array<std::uint8_t, 16>{7};
    d.seed(list);
    // A single seed leaves no backup, so renaming the primary gives a folder with only the backup
    // in it.
    fs::rename(d.list_path, d.backup_path);
    fs::remove(mode_file_path(d.list_path));
    // Held to prove below that the restore reads the backup without rewriting it.
    std::string backup = slurp(d.backup_path);
    d.open();
    ASSERT_TRUE(std::holds_alternative<Damage>(d.store.list));
    EXPECT_EQ(std::get<Damage>(d.store.list).kind, DamageKind::PrimaryMissing);
    log::ScopedCapture capture;
    auto restore = stage_restore(d.store, 9);
    ASSERT_TRUE(restore);
    // The mode file was missing when the store turned damaged: the mode stays on.
    EXPECT_EQ(restore->what,
              "restored from the backup at the PC over a damaged file (primary_missing); trusted devices mode kept on "
              "(mode file: none or unusable, strict)");
    ASSERT_TRUE(d.land(std::move(*restore), NoContext{}).installed());
    KeyList written = d.on_disk();
    EXPECT_EQ(written.keys.size(), 1u);
    EXPECT_TRUE(written.trusted_devices_mode);
    EXPECT_NE(written.notes.grant_token, (std::array<std::uint8_t, 16>{7}));
    EXPECT_EQ(slurp(d.backup_path), backup);
    auto done = capture->find(kStoreTarget, "viewer keys: backup restored over the damaged file");
    ASSERT_EQ(done.size(), 1u);
    // With no primary on disk there was nothing to set aside, so the line shows a dash in place of
    // a kept copy.
    EXPECT_EQ(done[0].field_text("kept"), "-");
    auto kept = capture->find(kStoreTarget, "viewer keys: restore keeps the effective switch, not the backup's");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].field_text("backup_strict"), "false");
    EXPECT_TRUE(d.store.loaded() != nullptr);
    EXPECT_EQ(d.store.mode_file, 2);
}

TEST(Repairs, RefusalsOfTheStagingsAndTheWrites) {
    OnDisk d;
    KeyList list;
    list.keys.push_back(listed(fresh_key(), 1));
    d.seed(list);
    d.open();
    EXPECT_EQ(stage_restore(d.store, 1).error().code, StoreRefusal::Code::NotDamaged);

    // These stores are never opened; the damage is set by hand, which gives each kind without
    // having to produce a file that causes it.
    ViewerKeyStore unreadable = build_store(d.list_path, d.backup_path);
    unreadable.list = Damage{DamageKind::Unreadable, "read: denied"};
    EXPECT_EQ(stage_restore(unreadable, 1).error().code, StoreRefusal::Code::Unreadable);
    EXPECT_EQ(stage_reset(unreadable, 1).error().code, StoreRefusal::Code::Unreadable);
    ViewerKeyStore newer = build_store(d.list_path, d.backup_path);
    newer.list = Damage{DamageKind::NewerVersion, "version 9"};
    EXPECT_EQ(stage_restore(newer, 1).error().code, StoreRefusal::Code::NewerVersion);
    ViewerKeyStore unknown_bytes = build_store(d.list_path, d.backup_path);
    // The kind alone would allow a repair, but no open has recorded the bytes of the damaged file,
    // so the restore is refused as Unreadable.
    unknown_bytes.list = Damage{DamageKind::Invariant, "x"};
    EXPECT_EQ(stage_restore(unknown_bytes, 1).error().code, StoreRefusal::Code::Unreadable);

    // Both files damaged: the restore is refused and keeps nothing; the reset writes an empty list.
    put(d.list_path, "garbage");
    put(d.backup_path, "garbage too");
    d.open();
    auto restore = stage_restore(d.store, 42);
    // Staging does not judge the backup. That it is unusable comes out only when the job runs, as
    // an abandoned change.
    ASSERT_TRUE(restore);
    auto refused = d.land(std::move(*restore), NoContext{});
    ASSERT_TRUE(refused.abandoned());
    EXPECT_EQ(refused.abandoned()->refusal.code, StoreRefusal::Code::BackupUnusable);
    EXPECT_FALSE(fs::exists(d.tmp.path() / "viewer_keys.json.damaged-42"));

    // Another process replaced the damaged file meanwhile: nothing is written.
    auto reset_late = stage_reset(d.store, 43);
    ASSERT_TRUE(reset_late);
    put(d.list_path, "other garbage");
    auto changed = d.land(std::move(reset_late->change), reset_late->removed);
    ASSERT_TRUE(changed.abandoned());
    EXPECT_EQ(changed.abandoned()->refusal, StoreRefusal::changed_on_disk());
    ASSERT_TRUE(changed.abandoned()->probe);
    EXPECT_EQ(slurp(d.list_path), "other garbage");

    d.open();
    // Occupies the name the kept copy would take, so the copy has to go to damaged-44-1 instead of
    // overwriting it.
    put(d.tmp.path() / "viewer_keys.json.damaged-44", "taken");
    auto reset = stage_reset(d.store, 44);
    ASSERT_TRUE(reset);
    // Garbage yields no keys, so there are none to report as removed, unlike a reset over a
    // healthy list.
    EXPECT_TRUE(reset->removed.empty());
    ASSERT_TRUE(d.land(std::move(reset->change), reset->removed).installed());
    EXPECT_EQ(slurp(d.tmp.path() / "viewer_keys.json.damaged-44-1"), "other garbage");
    KeyList empty = d.on_disk();
    EXPECT_TRUE(empty.keys.empty());
    EXPECT_TRUE(empty.notes.grant_token);
    EXPECT_FALSE(empty.trusted_devices_mode);  // the mode file said observe
    EXPECT_FALSE(check_backup(d.backup_path, d.disk));
}

TEST(Repairs, AListTooLargeToReadIsKeptWholeBeforeTheReset) {
    OnDisk d;
    d.seed(KeyList{});
    // The text is 13 characters, then the limit plus 100'000 spaces, then one more: 100'014 bytes
    // over the limit. A copy built from a read that stops at the limit would come out short.
    const std::string huge = "{\"version\":1," + std::string(kMaxListFileBytes + 100'000, ' ') + "}";
    put(d.list_path, huge);
    d.open();
    auto reset = stage_reset(d.store, 46);
    ASSERT_TRUE(reset);
    ASSERT_TRUE(d.land(std::move(reset->change), reset->removed).installed());
    const std::string kept = slurp(d.tmp.path() / "viewer_keys.json.damaged-46");
    EXPECT_EQ(kept.size(), huge.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both huge strings on a mismatch.
    EXPECT_TRUE(kept == huge) << "the kept copy differs from the list it keeps";
    EXPECT_TRUE(d.on_disk().keys.empty());
}

// Here the list is healthy, so the reset knows its keys and must tombstone each one. The three
// form a chain: the owner, a key admitted through a party, and a key endorsed by that one.
TEST(Repairs, AResetAtThePcRemovesEveryKey) {
    OnDisk d;
    ViewerKey owner = fresh_key();
    ViewerKey from_party = fresh_key();
    ViewerKey below = fresh_key();
    GroundId party = testing::ground(3);
    KeyList list;
    list.keys.push_back(listed(owner, 1));
    list.keys.push_back(listed(from_party, 2, source::Party{party, owner.key_id, testing::ground(4)}));
    list.keys.push_back(listed(below, 3, source::Endorse{from_party.key_id, testing::ground(5)}));
    list.notes.parties.push_back(Delegation{party, "P", Leader{Person{2, {}, {}}, from_party}, owner.key_id, 1});
    list.spent.grant_ids.insert(testing::ground(4));
    list.spent.endorse_ids.insert(testing::ground(5));
    d.seed(list);
    d.open();
    EXPECT_TRUE(check_backup(d.backup_path, d.disk) == fs::exists(d.backup_path));
    auto reset = stage_reset(d.store, 77);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->change.what, "reset at the PC: 3 active key(s) removed; tombstones, spent ids, snapshot and mode kept");
    EXPECT_EQ(reset->removed, (std::vector<KeyId>{owner.key_id, from_party.key_id, below.key_id}));
    // The keys are refused from staging on, before anything is written, so there is no gap in
    // which a removed key still works.
    for (const KeyId& k : reset->removed) EXPECT_TRUE(is_denied(d.store, k));
    EXPECT_TRUE(d.store.loaded()->notes.parties.empty());
    EXPECT_TRUE(d.store.loaded()->notes.grant_token);
    ASSERT_TRUE(d.land(std::move(reset->change), reset->removed).installed());
    KeyList written = d.on_disk();
    EXPECT_TRUE(written.keys.empty());
    ASSERT_EQ(written.tombstones.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<origin::Pc>(written.tombstones[0].origin));
    // The key from the party and the one endorsed below it are tombstoned with the server as
    // origin; the owner's own key gets the PC.
    EXPECT_TRUE(std::holds_alternative<origin::Server>(written.tombstones[1].origin));
    EXPECT_TRUE(std::holds_alternative<origin::Server>(written.tombstones[2].origin));
    // The spent ids outlast the keys they admitted: grounds 4 and 5 stay spent after the reset.
    EXPECT_EQ(written.spent, list.spent);
    // The installed tombstones now do the refusing, so the denials in memory are released.
    EXPECT_TRUE(d.store.denied.empty());
}

}  // namespace
}  // namespace halvern::core::viewer_keys
