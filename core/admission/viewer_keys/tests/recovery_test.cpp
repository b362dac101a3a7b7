/*
 * Checks that a person can bring in a new key by signing with their recovery key, from the request
 * up to the list on disk. The fixture builds one key list and one request that is accepted as it
 * stands, and the tests use these whole or with one thing changed. The refusal test opens a store
 * from a ready-made probe and asks check_recovery for its verdict. The other test seeds a list on
 * disk, stages the recovery, lands it and reads the file back.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log/capture_sink.hpp"
#include "core/admission/viewer_keys/store/admission_changes.hpp"
#include "core/admission/viewer_keys/tests/signer.hpp"
#include "core/admission/viewer_keys/tests/store_on_disk.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::viewer_keys {
namespace {

using testing::fresh_key;
using testing::ground;
using testing::listed;

// Person 7 has an owner-role key (endorsed by A) and a guest-role key
// (granted by A, invited by B), both with the recovery key R.
struct Lost {
    testing::Signer r;
    ViewerKey a = fresh_key(), b = fresh_key(), owner_key = fresh_key(), guest_key = fresh_key(), fresh = fresh_key();
    // Positions matter: 0 is a, 1 is b, 2 is owner_key and 3 is guest_key. The refusal rows index
    // into this list, so a further key belongs at the end.
    KeyList list;

    Lost() {
        list.keys.push_back(listed(a, 1));
        list.keys.push_back(listed(b, 1));
        list.keys.push_back(listed(owner_key, 7, source::Endorse{a.key_id, ground(1)}));
        list.keys.back().role = Role::Owner;
        list.keys.back().rpk = r.key();
        list.keys.back().person = Person{7, "Old", "old_owner"};
        list.keys.push_back(listed(guest_key, 7, source::Grant{a.key_id, ground(2), ground(3), b.key_id}));
        list.keys.back().role = Role::Guest;
        list.keys.back().rpk = r.key();
        list.keys.back().person = Person{7, "Guest", "old_guest"};
        // The grounds named in the two sources above are entered as spent too: ground(1) for the
        // endorsement, ground(2) for the grant and ground(3) for the invite.
        list.spent.endorse_ids.insert(ground(1));
        list.spent.grant_ids.insert(ground(2));
        list.spent.invite_ids.insert(ground(3));
    }
    // Builds a request that passes. The attestation names the new key and person 7 but gives
    // neither of the two names, so the names must come from the keys being replaced.
    RecoveryRequest request() const {
        RecoveryRequest q;
        q.key = NewKey{fresh, "browser", "linux", std::nullopt};
        q.recovery_key = r.key();
        q.attested_key_id = fresh.key_id.text;
        q.attested = Person{7, std::nullopt, std::nullopt};
        q.device_id = "pc-1";
        q.session_id = "s-1";
        q.nonce.fill(4);
        // Signed last, since the message is built from the fields set above. A field changed after
        // this point leaves the signature over the old values.
        q.rsig = r.sign(recovery_message(q));
        return q;
    }
    // Opens a store on a copy of the list, so one list can serve several stores. The strict
    // argument overwrites whatever mode the list carried.
    ViewerKeyStore store(const KeyList& l, bool strict = false) const {
        ViewerKeyStore s = build_store("x", "y");
        ListProbe p;
        KeyList copy = l;
        copy.trusted_devices_mode = strict;
        p.outcome = ListProbe::Healthy{std::move(copy)};
        open_store(s, std::move(p));
        return s;
    }
};

TEST(Recovery, Refusals) {
    Lost w;
    using Code = StoreRefusal::Code;
    RecoveryRequest other_attested = w.request();
    other_attested.attested_key_id = w.a.key_id.text;
    RecoveryRequest itself = w.request();
    // The signature by r cannot verify under this key, so the expected Invalid also shows that
    // this check is answered ahead of the signature.
    itself.recovery_key = w.fresh;
    RecoveryRequest bad_sig = w.request();
    // The signature still covers "s-1".
    bad_sig.session_id = "another session";
    KeyList conflict = w.list;
    // Person 1 now holds the same recovery key as person 7, so the key no longer points to one
    // person.
    conflict.keys[0].rpk = w.r.key();
    KeyList removed_before = w.list;
    removed_before.tombstones.push_back(RemovedKey{w.fresh, 7, origin::Pc{}, 1, source::Pair{}});
    KeyList unconfirmed = w.list;
    unconfirmed.keys[2].unconfirmed = true;
    KeyList crowded = w.list;
    const ViewerKey old = fresh_key();
    // A recovery here buries two keys, and 4095 + 2 = 4097 tombstones is more than the list takes.
    crowded.tombstones.assign(4095, RemovedKey{old, 9, origin::Pc{}, 0, source::Pair{}});
    struct Row {
        const char* name;
        KeyList list;
        RecoveryRequest request;
        bool strict;
        Code code;
    } rows[] = {
        {"another key attested", w.list, other_attested, false, Code::RecoverAttestation},
        {"the recovery key is the key", w.list, itself, false, Code::Invalid},
        {"signed over another session", w.list, bad_sig, false, Code::RecoverBadSig},
        {"the recovery key of another person", conflict, w.request(), false, Code::RpkConflict},
        {"the new key was removed", removed_before, w.request(), false, Code::Removed},
        {"an unconfirmed candidate, strict", unconfirmed, w.request(), true, Code::KeyUnconfirmed},
        {"no room for two tombstones", crowded, w.request(), false, Code::Full},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto plan = check_recovery(w.store(row.list, row.strict), row.request, 1);
        // An assertion, not an expectation: the next line reads the error, which exists only when
        // there is no plan.
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().code, row.code) << plan.error().display();
    }
    // Keys whose removal is pending are no candidates.
    ViewerKeyStore pending = w.store(w.list);
    deny_now(pending, {w.owner_key.key_id, w.guest_key.key_id});
    // Opened after the denials, so the captured lines come from the recovery check.
    log::ScopedCapture capture;
    EXPECT_EQ(check_recovery(pending, w.request(), 1).error().code, Code::RecoverNoRecord);
    auto line = capture->find(kStoreTarget, "viewer keys: recovery: candidates by recovery key and person");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("pending_excluded"), "2");
}

TEST(Recovery, TheNewKeyTakesTheOldKeysPlace) {
    Lost w;
    testing::OnDisk d;
    d.seed(w.list);
    d.open();
    // Staging gives two results: the change to write and the context describing what is replaced.
    // Landing needs both.
    auto staged = stage_admission_change(d.store, admission_change::Recover{w.request()}, 5'000);
    ASSERT_TRUE(staged.result.change()) << staged.result.refusal()->display();
    ASSERT_TRUE(staged.recover_context);
    // The replaced keys come in list order, owner key first.
    EXPECT_EQ(staged.recover_context->replaced, (std::vector<KeyId>{w.owner_key.key_id, w.guest_key.key_id}));
    // The old keys held owner and guest, and the new key gets the lower of the two.
    EXPECT_EQ(staged.recover_context->role, Role::Guest);
    // Key a stands behind both old keys, as endorser and as granter, but counts once: a, a, b
    // becomes the two edges a, b.
    EXPECT_EQ(staged.result.change()->what,
              fmt::format("recovered: key {} of user 7 (guest) replaced 2 key(s): {},{}; inherits 2 edge(s): {},{}",
                          w.fresh.key_id.text.substr(0, 8), w.owner_key.key_id.text.substr(0, 8),
                          w.guest_key.key_id.text.substr(0, 8), w.a.key_id.text.substr(0, 8),
                          w.b.key_id.text.substr(0, 8)));
    // The change is moved away here, so its text had to be compared before this line.
    auto outcome = d.land(std::move(*staged.result.change()), *staged.recover_context);
    ASSERT_TRUE(outcome.installed());
    KeyList written = d.on_disk();
    const ListedKey& added = written.keys.back();
    EXPECT_EQ(added.key, w.fresh);
    // Both names are those of the guest key's record; the owner key's "Old" and "old_owner" are
    // not taken.
    EXPECT_EQ(added.person, (Person{7, "Guest", "old_guest"}));  // the attestation named no names
    EXPECT_EQ(added.rpk, w.r.key());
    EXPECT_EQ(std::get<source::Recover>(added.source).parents, (std::vector<KeyId>{w.a.key_id, w.b.key_id}));
    ASSERT_EQ(written.tombstones.size(), 2u);
    // The tombstone points to its successor, so the list tells a replaced key from one that was
    // simply removed.
    EXPECT_EQ(std::get<origin::Replaced>(written.tombstones[0].origin).new_key_id, w.fresh.key_id);
    EXPECT_EQ(written.tombstones[1].key, w.guest_key);
    // The open store answers the same as the file: the old key is found as removed, not as
    // unknown.
    EXPECT_TRUE(std::holds_alternative<KeyLookup::Removed>(lookup_key(d.store, w.owner_key).answer));
}

}  // namespace
}  // namespace halvern::core::viewer_keys
