/*
 * Checks the viewer key store in memory, with hand-made probes standing for what a read of the
 * files would find. open_store and reload_store turn a probe into the store's state; lookups,
 * roles and removals are then asked of that state. Two layers decide whether a key works: the list
 * with its tombstones, and the removals held in memory (denied and carried) until a write takes
 * them along. Many checks read captured log lines, so the message texts are part of what is
 * tested. The later tests cover the notes kept beside the keys, such as attempts and the grant
 * token.
 */
#include "core/admission/viewer_keys/store/store.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/log/capture_sink.hpp"
#include "core/admission/viewer_keys/tests/lookup_answer.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::viewer_keys {
namespace {

using testing::answer_name;
using testing::fresh_key;
using testing::listed;

// The bytes are a mere placeholder and do not spell out the list; the store takes the list from
// the outcome. Observe is the default because it agrees with a list whose trusted devices mode is
// off, so an ordinary open logs no disagreement.
ListProbe healthy(KeyList list, ModeFileState mode = ModeFileState::observe()) {
    ListProbe p;
    p.outcome = ListProbe::Healthy{std::move(list)};
    p.bytes = std::string("{}");
    p.mode_file = mode;
    return p;
}

// Without an argument the mode file counts as missing, which makes the damaged store strict. The
// one-character text returns later as the store's damaged bytes.
ListProbe damaged(ModeFileState mode = ModeFileState{}) {
    ListProbe p;
    p.outcome = ListProbe::Damaged{Damage{DamageKind::NotParsable, "EOF while parsing a value at line 1 column 0"}};
    p.bytes = std::string("{");
    p.mode_file = mode;
    return p;
}

ListedKey with_role(ListedKey k, Role role) {
    k.role = role;
    return k;
}

// Person 1 holds the owner key, person 2 a guest key granted by it, person 3 the key called other.
// That last key is both listed and tombstoned, while gone is tombstoned only. The constructor
// opens the store once, so every test starts at revision 1 with no removal pending.
struct StoreFixture {
    ViewerKey owner = fresh_key();
    ViewerKey guest = fresh_key();
    ViewerKey other = fresh_key();
    ViewerKey gone = fresh_key();
    ViewerKeyStore store = build_store("/tmp/none/viewer_keys.json", "/tmp/none/viewer_keys.json.bak");

    StoreFixture() {
        KeyList list;
        list.keys.push_back(with_role(listed(owner, 1), Role::Owner));
        list.keys.push_back(with_role(listed(guest, 2, source::Grant{owner.key_id, testing::ground(1), {}, {}}), Role::Guest));
        list.keys.push_back(with_role(listed(other, 3), Role::Guest));
        list.tombstones.push_back(RemovedKey{gone, 2, origin::Pc{}, 500, source::Pair{}});
        list.tombstones.push_back(RemovedKey{other, 3, origin::Server{}, 600, source::Pair{}});
        open_store(store, healthy(list));
    }
};

TEST(ViewerKeyStore, LookupAnswers) {
    StoreFixture f;
    ViewerKey twin = f.owner;  // the same text, other bytes
    // Flipping one bit always gives different bytes, while the text stays equal. A lookup going by
    // text alone would answer active for this key.
    twin.key_id.bytes[0] ^= 1;
    ViewerKey stranger = fresh_key();
    deny_now(f.store, {f.guest.key_id});
    struct Row {
        const char* name;
        // The rows refer to the keys and do not copy them, so the fixture, twin and stranger must
        // outlive the loop.
        const ViewerKey& key;
        const char* want;
    } rows[] = {
        {"listed", f.owner, "active"},
        {"listed and denied", f.guest, "pending"},
        {"listed and tombstoned: the listing answers", f.other, "active"},
        {"tombstoned", f.gone, "removed"},
        {"the text alone matches", twin, "unknown"},
        {"never seen", stranger, "unknown"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(answer_name(lookup_key(f.store, row.key)), row.want);
    }
    // Carried alone denies too.
    carry_pending_removals(f.store, {f.other.key_id}, origin::Pc{}, 10);
    // This key was active in the table above. One carried removal is enough to refuse it, with no
    // call to deny_now.
    EXPECT_STREQ(answer_name(lookup_key(f.store, f.other)), "pending");
    // A carried removal is named by its origin, here the PC, although the fixture's tombstone for
    // the same key names the server. A key that is only denied is called pending, and one with
    // neither gives nullopt.
    EXPECT_EQ(lookup_key_state(f.store, f.other.key_id), "pc");
    EXPECT_EQ(lookup_key_state(f.store, f.guest.key_id), "pending");
    EXPECT_EQ(lookup_key_state(f.store, f.owner.key_id), std::nullopt);

    open_store(f.store, damaged());
    // The owner key is not denied, so it shows the damage itself. With no list to consult,
    // person_keys gives no result at all, which differs from an empty one.
    EXPECT_STREQ(answer_name(lookup_key(f.store, f.owner)), "damaged");
    EXPECT_FALSE(person_keys(f.store, 1));
}

// A role is derived from the people bound as owners and the keys that still work. The table
// matters most where one of the two is missing.
TEST(ViewerKeyStore, PersonKeysAndTheDerivedRole) {
    StoreFixture f;
    auto keys = person_keys(f.store, 1);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->owner_all, std::vector<KeyId>{f.owner.key_id});
    EXPECT_EQ(keys->owner_working, std::vector<KeyId>{f.owner.key_id});
    EXPECT_TRUE(keys->guest_all.empty());

    ViewerKeyStore damaged_store = build_store("a", "b");
    open_store(damaged_store, damaged());
    ViewerKeyStore guests_only = build_store("a", "b");
    KeyList list;
    list.keys.push_back(listed(f.guest, 2));
    list.keys.back().role = Role::Guest;
    // healthy takes its list by value, so this store keeps the guest key alone even though the
    // same list gains an owner key just below.
    open_store(guests_only, healthy(list));
    ViewerKeyStore unconfirmed_owner = build_store("a", "b");
    list.keys.push_back(with_role(listed(f.owner, 1), Role::Owner));
    list.keys.back().unconfirmed = true;
    open_store(unconfirmed_owner, healthy(list));

    struct Row {
        const char* name;
        const ViewerKeyStore* store;
        // The people bound as owners; user is the one asked about. Being bound outweighs the keys:
        // person 2 holds only a guest key, yet is an owner when bound.
        std::vector<std::int64_t> bound;
        std::int64_t user;
        // nullopt means that no role can be told, which is not the same as Guest. With nobody
        // bound and no owner key to go by, person 2 gets nullopt; with person 1's owner key on the
        // list, the same person is a guest.
        std::optional<Role> want;
    } rows[] = {
        {"no store", nullptr, {1}, 1, std::nullopt},
        {"an owner's key", &f.store, {}, 1, Role::Owner},
        {"a guest", &f.store, {}, 2, Role::Guest},
        {"bound owner with guest keys only", &f.store, {2}, 2, Role::Owner},
        {"damaged, nobody bound", &damaged_store, {}, 1, std::nullopt},
        {"damaged, an owner bound", &damaged_store, {9}, 1, Role::Guest},
        {"no owner key at all", &guests_only, {}, 2, std::nullopt},
        {"an unconfirmed owner key counts", &unconfirmed_owner, {}, 1, Role::Owner},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(derived_role(row.store, row.bound, row.user), row.want);
    }
    // A denied owner key leaves its person a guest.
    deny_now(f.store, {f.owner.key_id});
    // Person 9 is bound, so there is an owner and person 1 falls back to guest. Without that
    // binding the denied key was the last sign of an owner, and the answer is nullopt.
    EXPECT_EQ(derived_role(&f.store, {9}, 1), Role::Guest);
    EXPECT_EQ(derived_role(&f.store, {}, 1), std::nullopt);
}

// Opens one store again and again, from healthy through four kinds of damage to a missing file.
// Each open must replace what the one before it left behind, including the bytes and the mode.
TEST(ViewerKeyStore, LoadsMoveTheStoreBetweenItsStates) {
    StoreFixture f;
    EXPECT_EQ(f.store.revision, 1u);
    EXPECT_TRUE(f.store.file_bytes);
    log::ScopedCapture capture;
    KeyList strict = *f.store.loaded();
    // The list now says strict while the mode file is missing, so the two disagree and the list
    // must win.
    strict.trusted_devices_mode = true;
    open_store(f.store, healthy(strict, ModeFileState{}));
    auto disagree = capture->find(kStoreTarget,
                                  "viewer keys: the mode file disagrees with the healthy list; the list wins (the mode "
                                  "file is set at the next write or open)");
    ASSERT_EQ(disagree.size(), 1u);
    EXPECT_EQ(disagree[0].field_text("mode_file"), "missing");
    EXPECT_EQ(disagree[0].field_text("list"), "strict");
    // Not while the mode file is set once this launch is the instance.
    ListProbe waits = healthy(strict, ModeFileState{});
    waits.mode_file_sync_waits = true;
    StoreFixture other;
    open_store(other.store, std::move(waits));
    // Still the single line from the first store. The second opened the same disagreement, but
    // with the flag that the mode file is to be set later, and so stayed silent.
    EXPECT_EQ(capture->containing("the mode file disagrees with the healthy list").size(), 1u);

    struct Row {
        const char* name;
        ModeFileState mode;
        // What the store keeps of the mode file: 0 for observe, 1 for strict, 2 for missing or
        // unusable. Only 0 lets offers through while the list is damaged; 2 is as strict as 1.
        std::uint8_t mode_file;
        const char* text;
    } rows[] = {
        {"observe", ModeFileState::observe(), 0,
         "the mode file says observe: offers are admitted by the binding, as with the switch off"},
        {"strict", ModeFileState::strict(), 1, "strict: every viewer key is denied"},
        {"missing", ModeFileState{}, 2, "strict: every viewer key is denied"},
        {"unusable", ModeFileState{ModeFileState::Kind::Unusable, "version 2"}, 2, "strict: every viewer key is denied"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, because strict, missing and unusable share one text and the search
        // below expects a single line.
        capture->clear();
        open_store(f.store, damaged(row.mode));
        EXPECT_EQ(f.store.mode_file, row.mode_file);
        // The bytes of a damaged file are held apart from those of a healthy one, so they cannot
        // be taken for the base of an ordinary write.
        EXPECT_FALSE(f.store.file_bytes);
        ASSERT_TRUE(f.store.damaged_bytes);
        EXPECT_EQ(*std::get<std::shared_ptr<const std::string>>(*f.store.damaged_bytes), "{");
        auto line = capture->find(kStoreTarget, fmt::format("viewer keys: the store is damaged; {} until it is reopened, "
                                                            "restored or reset at the PC (every change is refused)",
                                                            row.text));
        ASSERT_EQ(line.size(), 1u);
        EXPECT_EQ(line[0].field_text("damage"), "not_parsable: EOF while parsing a value at line 1 column 0");
    }
    // A file that is absent, with no damage reported, opens as an empty loaded list. It also
    // clears the damaged bytes left from the rows above.
    ListProbe missing;
    missing.outcome = ListProbe::Missing{};
    missing.bytes = ListProbe::AbsentFile{};
    open_store(f.store, std::move(missing));
    EXPECT_TRUE(f.store.loaded() && f.store.loaded()->keys.empty());
    EXPECT_FALSE(f.store.damaged_bytes);
    // Every open counts, whatever it finds: 1 from the fixture, 1 strict, 4 damaged and 1 missing
    // make 7. The open of the other fixture counts in its own store.
    EXPECT_EQ(f.store.revision, 7u);

    ViewerKeyStore unusable = build_damaged_store("no folder");
    EXPECT_EQ(unusable.revision, 1u);
    EXPECT_EQ(std::get<Damage>(unusable.list).display(), "unreadable: data directory: no folder");
    // Ids grow in the order the stores are built, so the newer store has the larger one.
    EXPECT_GT(unusable.store_id, f.store.store_id);
}

TEST(ViewerKeyStore, ARemovedKeyStaysRefusedThroughADamagedListAndItsRepair) {
    StoreFixture f;
    // A copy, not a reference: it must stay as it was when the opens below replace the store's
    // list.
    KeyList before = *f.store.loaded();  // what a backup still holds
    deny_now(f.store, {f.guest.key_id});
    carry_pending_removals(f.store, {f.guest.key_id}, origin::Pc{}, 700);
    log::ScopedCapture capture;
    open_store(f.store, damaged());
    auto kept = capture->find(kStoreTarget,
                              "viewer keys: the list turned damaged: the removals decided in memory are kept; the "
                              "repaired list carries them");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].field_text("denied"), "1");
    // Both records of the removal have to survive: the denial refuses the key now, the carried
    // entry takes the removal into a later write.
    EXPECT_EQ(kept[0].field_text("carried"), "1");
    // The restored list still lists the stolen device's key.
    open_store(f.store, healthy(before));
    EXPECT_STREQ(answer_name(lookup_key(f.store, f.guest)), "pending");
    EXPECT_EQ(collect_memory_notes(f.store), std::vector<KeyId>{f.guest.key_id});
    // The time is the one of the original decision, not of the damage or the repair.
    EXPECT_EQ(f.store.carried.at(f.guest.key_id).at, 700);
}

// Settles who may remove a key when the PC and the server both ask. The PC outranks the server,
// and among equals the first request keeps its time.
TEST(PendingRemovals, WhoseRemovalWins) {
    StoreFixture f;
    log::ScopedCapture capture;
    // The server never removes an owner-role key.
    deny_now(f.store, {f.owner.key_id});
    carry_pending_removals(f.store, {f.owner.key_id}, origin::Server{}, 10);
    EXPECT_FALSE(f.store.carried.contains(f.owner.key_id));
    // The refused server removal also takes back the denial made just before. Otherwise the owner
    // would stay locked out by a removal that no write will ever carry.
    EXPECT_FALSE(f.store.denied.contains(f.owner.key_id));
    EXPECT_STREQ(answer_name(lookup_key(f.store, f.owner)), "active");
    EXPECT_EQ(capture->count("viewer keys: a server removal of owner-role keys is not carried; withdrawn, the keys stay"), 1u);
    auto carried_line = capture->find(kStoreTarget, "viewer keys: pending removals every write carries from now on");
    ASSERT_EQ(carried_line.size(), 1u);
    // Log lines name a key by the first 8 characters of its text.
    EXPECT_EQ(carried_line[0].field_text("kids"), f.owner.key_id.text.substr(0, 8));

    // ... unless the PC already removes it.
    carry_pending_removals(f.store, {f.owner.key_id}, origin::Pc{}, 20);
    // The PC's removal at 20 stands: the server's request at 30 changes neither origin nor time,
    // and does not withdraw it either.
    carry_pending_removals(f.store, {f.owner.key_id}, origin::Server{}, 30);
    EXPECT_TRUE(std::holds_alternative<origin::Pc>(f.store.carried.at(f.owner.key_id).origin));
    EXPECT_EQ(f.store.carried.at(f.owner.key_id).at, 20);

    // A press at the PC turns a server removal into the PC's, with its time.
    carry_pending_removals(f.store, {f.guest.key_id}, origin::Server{}, 40);
    // A repeat by the same side is ignored, so the time stays 40 and does not move to 45.
    carry_pending_removals(f.store, {f.guest.key_id}, origin::Server{}, 45);
    EXPECT_EQ(f.store.carried.at(f.guest.key_id).at, 40);
    carry_pending_removals(f.store, {f.guest.key_id}, origin::Pc{}, 50);
    EXPECT_TRUE(std::holds_alternative<origin::Pc>(f.store.carried.at(f.guest.key_id).origin));
    EXPECT_EQ(f.store.carried.at(f.guest.key_id).at, 50);
    // Once the PC has taken over at 50, a later server request cannot take the removal back.
    carry_pending_removals(f.store, {f.guest.key_id}, origin::Server{}, 60);
    EXPECT_EQ(f.store.carried.at(f.guest.key_id).at, 50);
}

TEST(PendingRemovals, TheChangeInFlightKeepsWhatItRemoves) {
    StoreFixture f;
    // The ticket stands for the running job. The store does not keep it alive, so letting go of
    // this pointer is how it learns that the job was lost.
    auto ticket = std::make_shared<int>(1);
    register_in_flight(f.store, ticket, 77);
    deny_now(f.store, {f.other.key_id});
    deny_with_change(f.store, {f.guest.key_id});
    // The guest key comes a second time but is recorded once; only the owner key is added. The
    // other key went through deny_now and so does not belong to the change.
    deny_with_change(f.store, {f.guest.key_id, f.owner.key_id});
    EXPECT_EQ(f.store.in_flight->removes, (std::vector<KeyId>{f.guest.key_id, f.owner.key_id}));
    carry_pending_removals(f.store, {f.guest.key_id}, origin::Pc{}, 1);
    log::ScopedCapture capture;
    // Decided key by key within one call: the guest key is held by the change in flight and stays
    // pending, the other is released. That is why both log lines are expected.
    withdraw_pending_removal(f.store, {f.guest.key_id, f.other.key_id});
    EXPECT_TRUE(f.store.denied.contains(f.guest.key_id));
    EXPECT_TRUE(f.store.carried.contains(f.guest.key_id));
    EXPECT_FALSE(f.store.denied.contains(f.other.key_id));
    EXPECT_EQ(capture->count("viewer keys: undeny skipped: the change in flight removes these keys"), 1u);
    EXPECT_EQ(capture->count("viewer keys: pending removal withdrawn"), 1u);

    // One change at a time: while the ticket lives, a second one is turned away as busy.
    EXPECT_EQ(begin_change(f.store, "remove").error().code, StoreRefusal::Code::Busy);
    ticket.reset();  // dropped without an install or an abandon
    withdraw_pending_removal(f.store, {f.guest.key_id});
    // With the ticket gone the change no longer protects its keys, so the same withdrawal that was
    // skipped above now goes through.
    EXPECT_FALSE(f.store.denied.contains(f.guest.key_id));
    EXPECT_FALSE(f.store.carried.contains(f.guest.key_id));
    // The lost change may or may not have reached the file, so memory can no longer be trusted to
    // match it. New changes are refused until the store is opened again.
    EXPECT_EQ(begin_change(f.store, "remove").error().code, StoreRefusal::Code::NeedsReopen);
    EXPECT_FALSE(f.store.in_flight);
    EXPECT_TRUE(f.store.needs_reopen);
    // The withdrawal and the refused change both came after the loss, yet it is reported once.
    EXPECT_EQ(capture->count("viewer keys: the change in flight was lost (dropped without install or abandon, or its "
                             "write panicked); memory may be behind the file: reopen needed"),
              1u);
    EXPECT_EQ(begin_change(f.store, "remove").error().display(),
              "the trusted-keys store may be behind its file: reopen it first");
}

// A removal must also catch keys admitted on the strength of the removed one, or a device could
// outlast its removal by having vouched for another.
TEST(PendingRemovals, KeysJoiningBelowAPendingRemovalArePendingToo) {
    StoreFixture f;
    deny_now(f.store, {f.owner.key_id});
    carry_pending_removals(f.store, {f.owner.key_id}, origin::Pc{}, 5);
    // A chain: endorsed by the removed owner, then a recovery replacing that key.
    ViewerKey endorsed = fresh_key();
    ViewerKey recovered = fresh_key();
    ViewerKey unrelated = fresh_key();
    KeyList next = *f.store.loaded();
    // Placed before the endorsed key it replaces, so one pass in list order would miss it: when it
    // is looked at, its source is not yet pending. The result names endorsed first, then
    // recovered.
    next.keys.push_back(listed(recovered, 4, source::Recover{{endorsed.key_id}, {}}));
    next.keys.push_back(listed(endorsed, 4, source::Endorse{f.owner.key_id, testing::ground(2)}));
    next.keys.push_back(listed(unrelated, 5));
    std::erase_if(next.keys, [&](const ListedKey& k) { return k.key.key_id == f.other.key_id; });
    deny_now(f.store, {f.other.key_id});
    std::vector<KeyId> earlier;
    // The keys present before the open are not treated as joining. The guest key was granted by
    // the removed owner, yet it is not among those made pending below.
    for (const auto& k : f.store.loaded()->keys) earlier.push_back(k.key.key_id);
    open_store(f.store, healthy(next));
    auto made = spread_pending(f.store, earlier, 99);
    EXPECT_EQ(made, (std::vector<KeyId>{endorsed.key_id, recovered.key_id}));
    // The entry points at the owner, where the chain starts, and not at the endorsed key in
    // between.
    EXPECT_EQ(f.store.denied.at(recovered.key_id), f.owner.key_id);
    EXPECT_EQ(f.store.carried.at(recovered.key_id).at, 99);
    EXPECT_FALSE(f.store.denied.contains(unrelated.key_id));
    // The removed key the list no longer holds leaves the pending removals.
    EXPECT_FALSE(f.store.denied.contains(f.other.key_id));
}

TEST(Reload, ADamagedFileLeavesEveryKeyAndDropsMemorysNotes) {
    StoreFixture f;
    // Changed in memory after the open, so the file does not have it. This is the kind of note
    // that is lost when the reload finds damage.
    f.store.loaded()->notes.last_bindings = std::vector<KnownBinding>{{1, Role::Owner}};
    deny_now(f.store, {f.guest.key_id});
    log::ScopedCapture capture;
    auto report = reload_store(f.store, damaged(), 0);
    EXPECT_TRUE(report.diff.damaged);
    // The three listed keys leave. The key that was only tombstoned was not on the list and is not
    // counted.
    EXPECT_EQ(report.diff.left.size(), 3u);
    // The fixture's keys are made afresh on each run, so their list order is not sorted order
    // except by chance.
    EXPECT_TRUE(std::is_sorted(report.diff.left.begin(), report.diff.left.end()));
    EXPECT_EQ(capture->count("viewer keys: the list turned damaged under a reload: memory's notes are not kept (lost "
                             "as at a restart before the write; the binding list's rule runs after the repair)"),
              1u);
    EXPECT_EQ(capture->count("viewer keys: reloaded the file"), 1u);
}

// The merge compares three versions: the notes last written, those in memory, and those now in the
// file. The written ones tell a deliberate change from something one side has never seen.
TEST(Reload, MemorysNotesAreMergedThreeWays) {
    StoreFixture f;
    ViewerKey a = fresh_key();
    ViewerKey b = fresh_key();
    ViewerKey c = fresh_key();
    auto attempt = [](const ViewerKey& k, std::int64_t user, std::int64_t first, std::int64_t last, std::uint32_t n) {
        Attempt t;
        t.telegram_user_id = user;
        t.key = k;
        t.kind = "browser";
        t.platform = "linux";
        t.first_at = first;
        t.last_at = last;
        t.count = n;
        return t;
    };
    // Written: attempts a and b. Memory since: dropped a, freshened b, noted c, a new token.
    KeyList written = *f.store.loaded();
    written.notes.attempts = {attempt(a, 7, 10, 20, 1), attempt(b, 7, 10, 20, 2)};
    written.notes.grant_token = std::array<std::uint8_t, 16>{1};
    // This open makes the written notes the common base for the merge.
    open_store(f.store, healthy(written));
    auto& memory = f.store.loaded()->notes;
    memory.attempts = {attempt(b, 7, 15, 40, 1), attempt(c, 8, 30, 30, 1)};
    memory.grant_token = std::array<std::uint8_t, 16>{2};
    // The file meanwhile: another writer added an attempt and kept a.
    ViewerKey d = fresh_key();
    KeyList file = written;
    file.notes.attempts.push_back(attempt(d, 9, 5, 5, 1));
    reload_store(f.store, healthy(file), 0);
    const auto& merged = f.store.loaded()->notes;
    // Attempt a is in the base and the file but gone from memory, so it was dropped on purpose and
    // stays out. Attempt d is in the file alone, so it is new and kept. The file's order comes
    // first, then c from memory.
    ASSERT_EQ(merged.attempts.size(), 3u);
    EXPECT_EQ(merged.attempts[0].key, b);
    // Both sides knew b: the earlier first time wins (10 against 15), the later last time (40
    // against 20) and the larger count (2 against 1). Adding the counts would tally the same
    // attempts twice.
    EXPECT_EQ(merged.attempts[0].first_at, 10);
    EXPECT_EQ(merged.attempts[0].last_at, 40);
    EXPECT_EQ(merged.attempts[0].count, 2u);
    EXPECT_EQ(merged.attempts[1].key, d);
    EXPECT_EQ(merged.attempts[2].key, c);
    EXPECT_EQ(merged.grant_token, (std::array<std::uint8_t, 16>{2}));
    // The base becomes what the file holds, not the merged result, so that what only memory knows
    // still counts as unwritten.
    EXPECT_EQ(f.store.written_notes, file.notes);

    // Memory left the token alone and another writer replaced it: the file's stays.
    KeyList third = file;
    // merged refers into the store's own list. It is copied here because the next open replaces
    // that list, after which the reference must not be used.
    third.notes = merged;
    open_store(f.store, healthy(third));
    KeyList replaced = third;
    replaced.notes.grant_token = std::array<std::uint8_t, 16>{3};
    reload_store(f.store, healthy(replaced), 0);
    EXPECT_EQ(f.store.loaded()->notes.grant_token, (std::array<std::uint8_t, 16>{3}));
}

// A token not yet written has never been sent out, so replacing it again would gain nothing. The
// store tells this by comparing the current token with the one in written_notes.
TEST(GrantToken, ReplacedOnceUntilWritten) {
    StoreFixture f;
    log::ScopedCapture capture;
    replace_grant_token(f.store, "a person removed at the PC");
    auto first = f.store.loaded()->notes.grant_token;
    ASSERT_TRUE(first);
    auto line = capture->find(kStoreTarget,
                              "viewer keys: the grant token replaced (every grant signed before is refused grant_stale; "
                              "the server hears the new one once it is written)");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("was_none"), "true");
    replace_grant_token(f.store, "again");
    EXPECT_EQ(f.store.loaded()->notes.grant_token, first);
    EXPECT_EQ(capture->count("viewer keys: the grant token was already replaced and not yet written (never sent): this "
                             "removal is covered by it"),
              1u);
    f.store.written_notes = f.store.loaded()->notes;  // as an install of a write carrying it
    replace_grant_token(f.store, "third");
    EXPECT_NE(f.store.loaded()->notes.grant_token, first);

    // A failing generator still changes the token, and never logs it.
    base::FailingRandom failing("no entropy");
    f.store.random = &failing;
    // Marks the current token as written. Without this the next replacement would be skipped as
    // already covered, and the failing generator would not be reached.
    f.store.written_notes = f.store.loaded()->notes;
    auto before = f.store.loaded()->notes.grant_token;
    replace_grant_token(f.store, "fallback");
    f.store.written_notes = f.store.loaded()->notes;
    auto derived = f.store.loaded()->notes.grant_token;
    // The same reason is given twice on purpose. The token must still differ, as it is derived
    // from the previous token and not from the reason alone.
    replace_grant_token(f.store, "fallback");
    EXPECT_NE(derived, before);
    EXPECT_NE(f.store.loaded()->notes.grant_token, derived);
    EXPECT_EQ(capture->containing("the grant token is derived from the previous one").size(), 2u);
    // Searches every field of every captured line for the derived token in its base64url form,
    // since a token in a log could be read by others.
    for (const auto& r : capture->records()) {
        for (const auto& field : r.fields) EXPECT_NE(log::field_text(field.value), base::base64url_encode(*derived));
    }

    open_store(f.store, damaged());
    replace_grant_token(f.store, "damaged");
    EXPECT_EQ(capture->count("viewer keys: the grant token not replaced: the list is damaged (a repair replaces it)"), 1u);
}

// Two limits apply, 4 attempts for a person and 64 in all. The helper appends first and evicts
// afterwards; its result tells whether the new attempt itself was kept.
TEST(Attempts, CapsPerPersonAndInAll) {
    std::vector<Attempt> attempts;
    auto add = [&](std::int64_t user, std::int64_t last) {
        Attempt a;
        a.telegram_user_id = user;
        a.key = fresh_key();
        a.last_at = last;
        attempts.push_back(a);
        return evict_attempts(attempts, user, &a);
    };
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(add(1, 100 + i));
    EXPECT_TRUE(add(1, 200));  // the oldest of person 1 goes
    EXPECT_EQ(attempts.size(), 4u);
    EXPECT_EQ(attempts.front().last_at, 101);
    // Person 1 holds 101, 102, 103 and 200 at this point. The new attempt at 50 is the oldest of
    // the five, so it is the one to go.
    EXPECT_FALSE(add(1, 50));  // older than all four: not kept
    // Sixteen people with 4 attempts each make 64, on top of the 4 of person 1. The last of them
    // must push out older ones, and 101 is among those gone.
    for (int user = 2; user <= 17; ++user) {
        for (int i = 0; i < 4; ++i) add(user, 1000 + i);
    }
    EXPECT_EQ(attempts.size(), 64u);
    EXPECT_TRUE(add(18, 5000));
    EXPECT_EQ(attempts.size(), 64u);
    EXPECT_TRUE(std::none_of(attempts.begin(), attempts.end(), [](const Attempt& a) { return a.last_at == 101; }));

    std::vector<Attempt> aged = attempts;
    // The attempt at 5000 is now exactly 2'592'000'000 old and is kept. The others, at 1000 to
    // 1003, are older and go, which leaves one.
    age_out_attempts(true, aged, 5000 + 2'592'000'000);
    EXPECT_EQ(aged.size(), 1u);
    EXPECT_TRUE(drop_attempt(true, aged, 18, aged[0].key.key_id));
    EXPECT_FALSE(drop_attempt(false, attempts, 18, attempts[0].key.key_id));
}

TEST(Attempts, ThoseOfListedKeysGoForTheSamePersonOnly) {
    StoreFixture f;
    KeyList& list = *f.store.loaded();
    Attempt mine;
    mine.telegram_user_id = 2;
    mine.key = f.guest;
    // The same key, tried by another person. Its listing belongs to person 2, so it says nothing
    // about person 9, whose attempt must remain.
    Attempt theirs = mine;
    theirs.telegram_user_id = 9;
    list.notes.attempts = {mine, theirs};
    EXPECT_EQ(drop_listed_attempts(list, "the staged write"), 1u);
    ASSERT_EQ(list.notes.attempts.size(), 1u);
    EXPECT_EQ(list.notes.attempts[0].telegram_user_id, 9);
}

TEST(Comparison, DiffAndTheDeniedWithoutARemoval) {
    StoreFixture f;
    auto before = key_id_set(f.store);
    KeyList next = *f.store.loaded();
    next.keys[0].unconfirmed = true;
    // The last key is the one called other, so it leaves, while the first, the owner's, stays with
    // a changed flag. One step each for left and changed; the key added below gives joined.
    next.keys.pop_back();
    ViewerKey joined = fresh_key();
    next.keys.push_back(listed(joined, 4));
    open_store(f.store, healthy(next));
    auto diff = diff_key_lists(before, key_id_set(f.store));
    EXPECT_EQ(diff.left, std::vector<KeyId>{f.other.key_id});
    EXPECT_EQ(diff.joined, std::vector<KeyId>{joined.key_id});
    EXPECT_EQ(diff.changed, std::vector<KeyId>{f.owner.key_id});
    EXPECT_FALSE(diff.damaged);

    deny_and_queue_removal(f.store, f.guest.key_id, -5);
    // A negative time is raised to 0 before it is kept.
    EXPECT_EQ(f.store.carried.at(f.guest.key_id).at, 0);
    deny_now(f.store, {joined.key_id, f.gone.key_id});
    // Only the guest key is reported. The joined key is left out because it is passed in here, and
    // gone is not on the list and already has its tombstone.
    auto without = denied_without_removal(f.store, {joined.key_id});
    ASSERT_EQ(without.size(), 1u);
    EXPECT_EQ(without[0].key, f.guest.key_id);
    EXPECT_EQ(without[0].server_origin, true);
}

TEST(PersonRemoved, AttemptsGoAndTheTokenIsReplaced) {
    StoreFixture f;
    Attempt a;
    a.telegram_user_id = 2;
    a.key = fresh_key();
    // Copied with its key, so the two attempts differ only in the person. Dropping one of them
    // shows that the person decides, not the key.
    Attempt b = a;
    b.telegram_user_id = 3;
    f.store.loaded()->notes.attempts = {a, b};
    log::ScopedCapture capture;
    note_person_removed(f.store, 2, "a person removed at the PC");
    EXPECT_EQ(f.store.loaded()->notes.attempts.size(), 1u);
    EXPECT_TRUE(f.store.loaded()->notes.grant_token);
    auto line = capture->find(kStoreTarget, "viewer keys: a person removed: their attempts go, the grant token is replaced");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("attempts_dropped"), "1");
    open_store(f.store, damaged());
    note_person_removed(f.store, 3, "x");
    EXPECT_EQ(capture->count("viewer keys: a person's removal not noted: the list is damaged (nothing is remembered "
                             "until a repair)"),
              1u);
}

TEST(StoreRefusal, CodesAndTexts) {
    using Code = StoreRefusal::Code;
    // Longer than the 8 characters a text shows, so the expected texts prove that keys are cut
    // short.
    std::string kid = std::string(43, 'Q');
    struct Row {
        StoreRefusal r;
        const char* code;
        std::string text;
    } rows[] = {
        {StoreRefusal::of(Code::Damaged), "damaged",
         "the trusted-keys file is damaged; only reopening, restoring the backup or resetting works"},
        {StoreRefusal::removed(kid, "pending"), "removed",
         "key QQQQQQQQ was removed (pending) and this ground cannot bring it back"},
        {StoreRefusal::with(Code::Full, "per_person"), "full", "the list is full (per_person)"},
        {StoreRefusal::with(Code::SignerRemoved, kid), "signer_removed", "the signing key QQQQQQQQ was removed"},
        {StoreRefusal::with(Code::FirstUseClosed, "the snapshot is gone"), "first_use_closed",
         "first_use is closed: the snapshot is gone"},
        {StoreRefusal::with(Code::BackupUnusable, "missing"), "backup_unusable", "the backup cannot be used (missing)"},
        {StoreRefusal::invalid("x"), "invalid", "not valid: x"},
        {StoreRefusal::of(Code::PartyLimit), "party_limit", "the PC is in as many parties as it keeps"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        // The code is a short fixed word for programs, the text a sentence for people. Both are
        // compared exactly, so rewording either one fails here.
        EXPECT_STREQ(refusal_code(row.r), row.code);
        EXPECT_EQ(store_refusal_text(row.r), row.text);
    }
}

}  // namespace
}  // namespace halvern::core::viewer_keys
