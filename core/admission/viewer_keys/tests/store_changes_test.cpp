/*
 * Follows changes to the key store from staging to the file and back into memory. A stage call
 * either refuses, finds nothing to do, or yields a change that occupies the store's single slot;
 * landing it writes the list and installs the result, or abandons it. The tests check what must
 * hold in between: removals work before they are written, notes made during a write are kept, and
 * a failed or overtaken write loses nothing. The state they share is the store of the OnDisk
 * fixture, compared with what is read back from disk.
 */
#include "core/admission/viewer_keys/store/changes.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "base/log/capture_sink.hpp"
#include "core/admission/viewer_keys/tests/store_on_disk.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::viewer_keys {
namespace {

using testing::fresh_key;
using testing::listed;

using testing::OnDisk;

TEST(StoreChanges, AFirstWriteThenOneChangeAtATime) {
    OnDisk d;
    d.open();
    // Nothing was seeded, so the store opens without a list file and still counts this as its
    // first revision.
    EXPECT_EQ(d.store.revision, 1u);
    auto first = stage_switch(d.store, true);
    ASSERT_TRUE(first.change());
    EXPECT_FALSE(first.change()->ticket == nullptr);
    EXPECT_EQ(first.change()->base_revision, 1u);
    log::ScopedCapture capture;
    // This key is not in the list, yet the answer is Busy and not NotFound: the slot is checked
    // before the key.
    auto second = stage_confirm(d.store, fresh_key().key_id);
    ASSERT_TRUE(second.refusal());
    EXPECT_EQ(second.refusal()->code, StoreRefusal::Code::Busy);
    auto refused = capture->find(kStoreTarget, "viewer keys: refused, another change is in flight");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field_text("change"), "confirm");

    // Read now because landing moves the change away.
    std::uint64_t first_number = first.change()->change_number;
    auto outcome = d.land(std::move(first));
    ASSERT_TRUE(outcome.installed());
    EXPECT_FALSE(std::filesystem::exists(d.backup_path));  // no earlier file, no backup
    EXPECT_TRUE(d.on_disk().trusted_devices_mode);
    EXPECT_TRUE(read_mode_file(d.list_path, platform::real_files()).holds(true));
    // Installing a written change raises the revision by one, from 1 to 2.
    EXPECT_EQ(d.store.revision, 2u);
    EXPECT_TRUE(d.store.loaded()->trusted_devices_mode);
    EXPECT_EQ(capture->count("viewer keys: trusted devices mode switched on"), 1u);

    // The mode is on already. Finding nothing to do takes no slot, or the next staging would be
    // refused as busy.
    EXPECT_TRUE(stage_switch(d.store, true).nothing());
    auto third = stage_switch(d.store, false);
    ASSERT_TRUE(third.change());
    EXPECT_GT(third.change()->change_number, first_number);
    ASSERT_TRUE(d.land(std::move(third)).installed());
    // This time the write replaced an existing file, so there was something to back up.
    EXPECT_TRUE(std::filesystem::exists(d.backup_path));
}

TEST(StoreChanges, RemovalsAreDeniedAtOnceAndWrittenAsTombstones) {
    OnDisk d;
    ViewerKey owner = fresh_key();
    ViewerKey guest = fresh_key();
    KeyList list;
    list.keys.push_back(listed(owner, 1));
    list.keys.push_back(listed(guest, 2));
    list.keys.back().role = Role::Guest;
    d.seed(list);
    d.open();

    // A server may not remove an owner. The refusal has to leave no trace: no change in flight and
    // no denial, or the owner would be locked out by a removal that never happened.
    auto by_server = stage_remove(d.store, owner.key_id, RemovalBy::Server, 50);
    ASSERT_TRUE(by_server.refusal());
    EXPECT_EQ(by_server.refusal()->code, StoreRefusal::Code::ServerRemovesOwner);
    EXPECT_FALSE(d.store.in_flight);
    EXPECT_FALSE(is_denied(d.store, owner.key_id));

    auto by_pc = stage_remove(d.store, owner.key_id, RemovalBy::Pc, 60);
    ASSERT_TRUE(by_pc.change());
    EXPECT_EQ(by_pc.change()->what, fmt::format("removed key {} of user 1 (owner, pc)", owner.key_id.text.substr(0, 8)));
    // A denial that waited for the disk would leave the key usable during the write, so staging
    // itself denies it.
    EXPECT_TRUE(is_denied(d.store, owner.key_id));  // before the write lands
    EXPECT_EQ(d.store.in_flight->removes, std::vector<KeyId>{owner.key_id});
    ASSERT_TRUE(d.land(std::move(by_pc)).installed());
    KeyList written = d.on_disk();
    ASSERT_EQ(written.tombstones.size(), 1u);
    EXPECT_EQ(written.tombstones[0].key, owner);
    EXPECT_TRUE(std::holds_alternative<origin::Pc>(written.tombstones[0].origin));
    // The time given at staging, not the moment of writing.
    EXPECT_EQ(written.tombstones[0].at, 60);
    // The removal reached the file: nothing of it is pending any more.
    EXPECT_FALSE(d.store.denied.contains(owner.key_id));

    // The key has left the list but its tombstone still answers, so a second removal is told about
    // the first one, with its origin.
    auto again = stage_remove(d.store, owner.key_id, RemovalBy::Pc, 70);
    ASSERT_TRUE(again.refusal());
    EXPECT_EQ(again.refusal()->display(),
              fmt::format("key {} was removed (pc) and this ground cannot bring it back", owner.key_id.text.substr(0, 8)));
}

TEST(StoreChanges, AWriteOfMemoryAloneCarriesThePendingRemovals) {
    OnDisk d;
    ViewerKey guest = fresh_key();
    ViewerKey owner = fresh_key();
    KeyList list;
    list.keys.push_back(listed(guest, 2));
    list.keys.back().role = Role::Guest;
    list.keys.push_back(listed(owner, 1));
    d.seed(list);
    d.open();
    // With nothing in memory that the file lacks, no write is made.
    EXPECT_TRUE(stage_notes_write(d.store).nothing());

    deny_now(d.store, {guest.key_id});
    carry_pending_removals(d.store, {guest.key_id}, origin::Server{}, 10);
    // The same key is carried twice, by the server at 10 and by the PC at 20. One tombstone
    // results, and the checks on the written list show that it has the PC's origin and time.
    carry_pending_removals(d.store, {guest.key_id}, origin::Pc{}, 20);
    log::ScopedCapture capture;
    auto notes = stage_notes_write(d.store);
    ASSERT_TRUE(notes.change());
    auto line = capture->find(kStoreTarget, "viewer keys: a write of memory alone staged (what the file lacks)");
    ASSERT_EQ(line.size(), 1u);
    // Two calls for one key count as one unsaved note.
    EXPECT_EQ(line[0].field_text("notes_unsaved"), "1");
    EXPECT_EQ(line[0].field_text("carried"), "false");
    // Another staging meanwhile is refused, after its line.
    deny_now(d.store, {owner.key_id});
    carry_pending_removals(d.store, {owner.key_id}, origin::Pc{}, 30);
    EXPECT_EQ(stage_notes_write(d.store).refusal()->code, StoreRefusal::Code::Busy);
    ASSERT_TRUE(d.land(std::move(notes)).installed());
    KeyList written = d.on_disk();
    ASSERT_EQ(written.tombstones.size(), 1u);
    EXPECT_EQ(written.tombstones[0].key, guest);
    EXPECT_TRUE(std::holds_alternative<origin::Pc>(written.tombstones[0].origin));
    EXPECT_EQ(written.tombstones[0].at, 20);
    // The owner's removal decided during the flight is carried by the next write.
    EXPECT_TRUE(is_denied(d.store, owner.key_id));
    // The write that landed was fixed at staging, so it holds the guest alone; the owner's removal
    // must still be listed as unsaved afterwards.
    EXPECT_EQ(collect_memory_notes(d.store), std::vector<KeyId>{owner.key_id});
}

TEST(StoreChanges, ConfirmRefusesAKeyWhoseRemovalIsDecided) {
    OnDisk d;
    ViewerKey fresh = fresh_key();
    ViewerKey pending = fresh_key();
    KeyList list;
    list.keys.push_back(listed(fresh, 1));
    list.keys.back().unconfirmed = true;
    list.keys.push_back(listed(pending, 2));
    list.keys.back().role = Role::Guest;
    list.keys.back().unconfirmed = true;
    list.keys.push_back(listed(fresh_key(), 3));
    d.seed(list);
    d.open();
    // The key remains in the list and unconfirmed; just its removal is decided. Confirming it now
    // would contradict a tombstone that the next write brings.
    carry_pending_removals(d.store, {pending.key_id}, origin::Server{}, 1);
    log::ScopedCapture capture;
    auto r = stage_confirm(d.store, pending.key_id);
    ASSERT_TRUE(r.refusal());
    EXPECT_EQ(r.refusal()->code_name(), std::string("removed"));
    auto line = capture->find(kStoreTarget, "viewer keys: confirm refused: the key's removal is decided (pending)");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("origin"), "server");
    // Already confirmed, so there is nothing to write; a key that is not in the list is an error
    // instead.
    EXPECT_TRUE(stage_confirm(d.store, list.keys[2].key.key_id).nothing());
    EXPECT_EQ(stage_confirm(d.store, fresh_key().key_id).refusal()->code, StoreRefusal::Code::NotFound);
    // This can be staged because none of the three answers above took the slot.
    auto ok = stage_confirm(d.store, fresh.key_id);
    ASSERT_TRUE(ok.change());
    ASSERT_TRUE(d.land(std::move(ok)).installed());
    EXPECT_FALSE(d.on_disk().keys[0].unconfirmed);
}

TEST(StoreChanges, WhatMemoryNotedDuringTheFlightSurvivesTheInstall) {
    OnDisk d;
    ViewerKey k = fresh_key();
    KeyList list;
    list.keys.push_back(listed(k, 1));
    list.keys.back().last_used_at = 100;
    d.seed(list);
    d.open();
    // The list to be written is settled here, with last_used_at still at 100.
    auto staged = stage_switch(d.store, true);
    ASSERT_TRUE(staged.change());
    // Noted in memory while the write is away.
    d.store.loaded()->keys[0].last_used_at = 500;
    replace_grant_token(d.store, "during the flight");
    // Copied before landing, so the comparison below would notice an install that replaced the
    // token with the older state.
    auto token = d.store.loaded()->notes.grant_token;
    ASSERT_TRUE(d.land(std::move(staged)).installed());
    EXPECT_EQ(d.store.loaded()->keys[0].last_used_at, 500);
    // Memory says 500 while the record of what the file holds says 100. The difference is what
    // tells the store that it has something left to save.
    EXPECT_EQ(d.store.stored_last_used.at(k.key_id), 100);
    EXPECT_EQ(d.store.loaded()->notes.grant_token, token);
    // For the same reason the token must not count as written: it was made after the change was
    // staged.
    EXPECT_FALSE(d.store.written_notes.grant_token);
    // The next write of memory carries them.
    ASSERT_TRUE(d.land(stage_notes_write(d.store)).installed());
    EXPECT_EQ(d.on_disk().notes.grant_token, token);
}

TEST(StoreChanges, AFileReplacedByAnotherProcessIsReloadedNotOverwritten) {
    OnDisk d;
    KeyList mine;
    mine.keys.push_back(listed(fresh_key(), 1));
    d.seed(mine);
    d.open();
    auto staged = stage_switch(d.store, true);
    ASSERT_TRUE(staged.change());

    // Another process replaces the list between the store's read and the write.
    KeyList theirs = mine;
    ViewerKey joined = fresh_key();
    theirs.keys.push_back(listed(joined, 5));
    // The bytes this store last read are also what the file holds now, so the child's write finds
    // the base it expects and goes through.
    std::string base = *d.store.file_bytes;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child leaves by _exit, whatever the result, so it runs neither the remaining tests
        // nor the exit handlers and buffered output inherited from the parent.
        auto w = write_list(d.list_path, d.backup_path, theirs, base, false, "another process", Disk::system());
        _exit(w ? 0 : 1);
    }
    int status = 0;
    // Waiting makes the order certain: the other write is complete before this store's own write
    // begins.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string replaced;
    {
        std::ifstream in(d.list_path, std::ios::binary);
        replaced.assign(std::istreambuf_iterator<char>(in), {});
    }

    std::uint64_t number = staged.change()->change_number;
    // The job is run directly, so that the abandoned outcome can be examined before the store is
    // told about it.
    auto outcome = run_change_job(std::move(*staged.change()), NoContext{}, d.disk);
    auto* gone = outcome.abandoned();
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->refusal, StoreRefusal::changed_on_disk());
    // The outcome brings along the list found on disk, which the reload below uses.
    ASSERT_TRUE(gone->probe);
    {
        std::ifstream in(d.list_path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), replaced);
    }
    // Frees the slot under the number saved earlier, as the change itself has been moved away.
    end_change(d.store, number, "abandoned", gone->what);
    // The probe may be installed just while the store is still at the revision the change started
    // from.
    ASSERT_EQ(gone->base_revision, d.store.revision);
    auto report = reload_store(d.store, std::move(*gone->probe), 0);
    EXPECT_EQ(report.diff.joined, std::vector<KeyId>{joined.key_id});
    // The abandoned switch must not show in memory; it has to be staged again on top of the
    // reloaded list, which the next line does.
    EXPECT_FALSE(d.store.loaded()->trusted_devices_mode);
    EXPECT_TRUE(stage_switch(d.store, true).change());
}

TEST(StoreChanges, AFailedWriteLosesNoRemoval) {
    OnDisk d;
    ViewerKey guest = fresh_key();
    KeyList list;
    list.keys.push_back(listed(guest, 2));
    list.keys.back().role = Role::Guest;
    list.keys.push_back(listed(fresh_key(), 1));
    d.seed(list);
    d.open();
    auto staged = stage_remove(d.store, guest.key_id, RemovalBy::Server, 5);
    ASSERT_TRUE(staged.change());
    // Notes the removal in memory with its origin and time, apart from the staged change that is
    // about to fail.
    carry_pending_removals(d.store, {guest.key_id}, origin::Server{}, 5);
    // The failure is used up by this one write, as the next landing succeeds.
    d.files.fail_write("viewer_keys.json", 1, "disk full");
    auto outcome = d.land(std::move(staged));
    ASSERT_TRUE(outcome.abandoned());
    EXPECT_EQ(outcome.abandoned()->refusal.code, StoreRefusal::Code::Write);
    // The file was not replaced by anyone, so there is no other list to reload.
    EXPECT_FALSE(outcome.abandoned()->probe);
    EXPECT_EQ(d.on_disk().keys.size(), 2u);
    // A failed write must not give the key back: it is still in the file but stays denied.
    EXPECT_TRUE(is_denied(d.store, guest.key_id));
    // The next write of any change carries it.
    ASSERT_TRUE(d.land(stage_switch(d.store, true)).installed());
    // A mode switch has nothing to do with the guest, yet its write brings the tombstone, with the
    // server as origin.
    ASSERT_EQ(d.on_disk().tombstones.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<origin::Server>(d.on_disk().tombstones[0].origin));
}

}  // namespace
}  // namespace halvern::core::viewer_keys
