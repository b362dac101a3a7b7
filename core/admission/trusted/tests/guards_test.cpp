/*
 * Checks how a store's refusals become short text codes, when a usable owner key counts as
 * present, and how an allowed attempt is accepted or refused. The key lists are built by hand and
 * opened through a ready-made healthy probe, so each case starts from a known state. Damage is
 * then simulated by overwriting the store's list, which leaves the rest of that store as it was.
 */
#include "core/admission/trusted/guards.hpp"

#include <gtest/gtest.h>

#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::trusted {
namespace {

namespace vk = viewer_keys;
using vk::testing::fresh_key;
using vk::testing::listed;

// Takes the list by value, so a test can keep its own copy, extend it and open a second store from
// it.
vk::ViewerKeyStore store_with(vk::KeyList list) {
    vk::ViewerKeyStore s = vk::build_store("x", "y");
    vk::ListProbe p;
    p.outcome = vk::ListProbe::Healthy{std::move(list)};
    vk::open_store(s, std::move(p));
    return s;
}

TEST(TrustedRefusal, StoreRefusalsMapToTheWindowsCodes) {
    using Code = vk::StoreRefusal::Code;
    struct Row {
        Code code;
        const char* text;
    } rows[] = {
        {Code::Damaged, "damaged"},        {Code::NewerVersion, "newer_version"}, {Code::ChangedOnDisk, "write_failed"},
        {Code::StaleBase, "write_failed"}, {Code::NeedsReopen, "write_failed"},   {Code::Write, "write_failed"},
        {Code::Busy, "busy"},              {Code::Removed, "not_found"},          {Code::NotFound, "not_found"},
        {Code::AlreadyActive, "added"},    {Code::OtherPerson, "key_other_person"}, {Code::Full, "full"},
        {Code::GrantStale, "refused"},     {Code::NotDamaged, "refused"},
    };
    // Two mappings run in a row: store code to TrustedRefusal, then to text. Several codes share
    // one text: ChangedOnDisk, StaleBase, NeedsReopen and Write all read "write_failed".
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(agent_text::trusted_refusal_code(store_refusal_code(vk::StoreRefusal::of(row.code))), row.text);
    }
    // No store code in the table ends in "role", so its text is checked directly.
    EXPECT_EQ(agent_text::trusted_refusal_code(TrustedRefusal::Role), "role");
}

TEST(OwnerDevice, AConfirmedWorkingOwnerKeyIsNeeded) {
    EXPECT_EQ(check_owner_device(nullptr, "switch"), TrustedRefusal::Refused);
    vk::KeyList list;
    list.keys.push_back(listed(fresh_key(), 1));
    list.keys.back().unconfirmed = true;
    vk::ViewerKeyStore unconfirmed = store_with(list);
    EXPECT_EQ(check_owner_device(&unconfirmed, "switch"), TrustedRefusal::NoOwnerDevice);
    list.keys.push_back(listed(fresh_key(), 1));
    vk::ViewerKeyStore confirmed = store_with(list);
    EXPECT_EQ(check_owner_device(&confirmed, "switch"), std::nullopt);
    // keys[1] is the only confirmed key; once it is denied, just the unconfirmed one remains and
    // the check refuses again.
    vk::deny_now(confirmed, {list.keys[1].key.key_id});
    EXPECT_EQ(check_owner_device(&confirmed, "switch"), TrustedRefusal::NoOwnerDevice);
    // With a damaged list the check passes, though the same store was refused a moment ago.
    confirmed.list = vk::Damage{};
    EXPECT_EQ(check_owner_device(&confirmed, "switch"), std::nullopt);
}

TEST(AllowAttempt, TheChecksInOrder) {
    constexpr std::int64_t kNow = 5'000'000'000;
    vk::ViewerKey device = fresh_key();
    vk::ViewerKey old = fresh_key();
    vk::ViewerKey listed_key = fresh_key();
    vk::KeyList list;
    list.keys.push_back(listed(listed_key, 3));
    list.keys.back().role = vk::Role::Guest;
    vk::Attempt a;
    a.telegram_user_id = 2;
    a.key = device;
    a.last_at = kNow - 2'592'000'000;  // exactly 30 days: still found
    vk::Attempt expired = a;
    expired.key = old;
    // One millisecond past the limit: an age of 2'592'000'000 is still accepted, 2'592'000'001 is
    // expired.
    expired.last_at = kNow - 2'592'000'001;
    list.notes.attempts = {a, expired};
    // For user 2 the accepted role follows owner_here: Guest when false, Owner when true. A wrong
    // role gives Role even with second_step set, and Owner also needs second_step.
    struct Row {
        const char* name;
        std::int64_t user;
        vk::ViewerKey key;
        bool second_step;
        bool owner_here;
        vk::Role pressed;
        std::optional<TrustedRefusal> want;
    } rows[] = {
        {"a guest's attempt", 2, device, false, false, vk::Role::Guest, std::nullopt},
        {"another role pressed", 2, device, true, false, vk::Role::Owner, TrustedRefusal::Role},
        {"an owner here needs the second step", 2, device, false, true, vk::Role::Owner, TrustedRefusal::SecondStep},
        {"with the second step", 2, device, true, true, vk::Role::Owner, std::nullopt},
        {"expired", 2, old, true, false, vk::Role::Guest, TrustedRefusal::Expired},
        {"in the list already", 3, listed_key, true, false, vk::Role::Guest, TrustedRefusal::Added},
        {"gone", 4, fresh_key(), true, false, vk::Role::Guest, TrustedRefusal::NotFound},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh store, because a call can change the notes.
        vk::ViewerKeyStore store = store_with(list);
        EXPECT_EQ(allow_attempt(store, row.user, row.key.key_id, row.second_step, row.owner_here, row.pressed, kNow),
                  row.want);
        // Refusing an expired attempt also removes it: two were seeded, one is left.
        if (row.want == TrustedRefusal::Expired) {
            EXPECT_EQ(store.loaded()->notes.attempts.size(), 1u);
        }
    }
    vk::ViewerKeyStore damaged = store_with(list);
    damaged.list = vk::Damage{};
    // The attempt is in time and Guest is the accepted role, so the damaged list alone decides.
    EXPECT_EQ(allow_attempt(damaged, 2, device.key_id, true, false, vk::Role::Guest, kNow), TrustedRefusal::Damaged);
}

}  // namespace
}  // namespace halvern::core::trusted
