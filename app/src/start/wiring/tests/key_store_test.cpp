// The orchestrator's reading of the viewer-key list: one list with every
// kind of entry, and a damaged store.

#include <gtest/gtest.h>

#include "app/src/start/wiring/key_store.hpp"

namespace halvern::app::startup {
namespace {

namespace vk = core::viewer_keys;
using Lookup = core::agent::DeviceKeyStore::KeyLookup;

vk::KeyId kid(char c) {
    vk::KeyId id;
    id.text = std::string(43, c);
    id.bytes.fill(static_cast<std::uint8_t>(c));
    return id;
}

vk::ListedKey listed(char c, vk::Person person, std::int64_t added_at, vk::KeySource source = vk::source::Pair{}) {
    vk::ListedKey k;
    k.key.key_id = kid(c);
    k.person = std::move(person);
    k.kind = "phone";
    k.platform = "android";
    k.source = std::move(source);
    k.added_at = added_at;
    return k;
}

struct ListFixture {
    vk::ViewerKeyStore store = vk::build_store("/nowhere/viewer_keys.json", "/nowhere/viewer_keys.json.bak");
    core::admission::Admission admission;
    ListKeyStore keys{store, admission};
    ListFixture() {
        vk::KeyList list;
        const vk::Person ann{7, "Ann", "ann"};
        list.keys.push_back(listed('a', ann, 10));
        list.keys.push_back(listed('b', vk::Person{7, "Anna", "anna"}, 20));  // newest of Ann's, removal pending
        list.keys.push_back(listed('c', vk::Person{7, "Annie", std::nullopt}, 15));
        list.keys.push_back(listed('d', vk::Person{9, "Bob", std::nullopt}, 30,
                                   vk::source::Party{vk::GroundId{"party-1"}, kid('a'), vk::GroundId{"grant-1"}}));
        list.tombstones.push_back(vk::RemovedKey{{kid('e'), nullptr, {}}, 7, vk::origin::Pc{}, 1234, vk::source::Pair{}});
        list.tombstones.push_back(
            vk::RemovedKey{{kid('f'), nullptr, {}}, 9, vk::origin::Replaced{kid('d')}, 99, vk::source::Pair{}});
        list.notes.parties.push_back(vk::Delegation{vk::GroundId{"party-1"}, "{\"party\":1}",
                                                    vk::Leader{ann, {kid('a'), nullptr, {}}}, kid('a'), 5});
        list.notes.grant_token = std::array<std::uint8_t, 16>{1, 2, 3};
        list.trusted_devices_mode = true;
        store.list = std::move(list);
        store.revision = 1;
        vk::deny_now(store, {kid('b')});
    }
};

TEST(ListKeyStore, ReadsEveryKindOfEntry) {
    ListFixture f;
    EXPECT_TRUE(f.keys.loaded());
    EXPECT_FALSE(f.keys.damaged());
    EXPECT_TRUE(f.keys.trusted_devices_mode());
    EXPECT_EQ(f.keys.grant_token(), (std::array<std::uint8_t, 16>{1, 2, 3}));
    ASSERT_EQ(f.keys.delegations().size(), 1u);
    EXPECT_EQ(f.keys.delegations()[0].party_id, "party-1");
    EXPECT_EQ(f.keys.delegations()[0].leader, kid('a').text);
    EXPECT_EQ(f.keys.delegation_text("party-1"), "{\"party\":1}");
    EXPECT_FALSE(f.keys.delegation_text("party-2"));

    const struct {
        char key;
        Lookup lookup;
        std::optional<std::string> state;
        std::optional<std::string> removal;
    } rows[] = {
        {'a', Lookup::Active, std::nullopt, std::nullopt},
        {'b', Lookup::RemovalPending, "pending", std::nullopt},
        {'e', Lookup::Removed, std::nullopt, "pc"},
        {'f', Lookup::Removed, std::nullopt, "replaced"},
        {'z', Lookup::Unknown, std::nullopt, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(f.keys.lookup_key(kid(r.key)), r.lookup);
        EXPECT_EQ(f.keys.lookup_key_state(kid(r.key)), r.state);
        auto removal = f.keys.removal_record(kid(r.key));
        EXPECT_EQ(removal ? std::optional<std::string>(removal->origin) : std::nullopt, r.removal);
    }
    // Only a removal at the PC carries its time.
    EXPECT_EQ(f.keys.removal_record(kid('e'))->at_ms, 1234u);
    EXPECT_FALSE(f.keys.removal_record(kid('f'))->at_ms);

    // The newest active record names the person: the pending one does not count.
    auto names = f.keys.latest_record_names(7);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->first_name, "Annie");
    EXPECT_FALSE(names->username);
    EXPECT_FALSE(f.keys.latest_record_names(8));
    // A removed key's person carries those names; a pending one keeps its own.
    auto removed = f.keys.key_record_person(kid('e'));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->telegram_user_id, 7);
    EXPECT_EQ(removed->first_name, "Annie");
    EXPECT_EQ(f.keys.key_record_person(kid('b'))->first_name, "Anna");
    EXPECT_FALSE(f.keys.key_record_person(kid('z')));

    EXPECT_FALSE(f.keys.active_record(kid('b')));
    auto party = f.keys.active_record(kid('d'));
    ASSERT_TRUE(party);
    EXPECT_EQ(party->source, "party");
    EXPECT_EQ(party->party_id, "party-1");
    EXPECT_EQ(party->device_kind, "phone");
    EXPECT_EQ(f.keys.active_record(kid('a'))->source, "pair");
}

TEST(ListKeyStore, NonceBatchesAreTheAdmissionsOwn) {
    ListFixture f;
    auto batch = f.keys.issue_batch(1000);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->nonces.size(), 4u);
    // The admission checks offers against the batch the backend was given.
    ASSERT_TRUE(f.admission.newest_batch);
    EXPECT_EQ(f.admission.newest_batch->nonces[0], batch->nonces[0]);
    (void)f.keys.issue_batch(2000);
    auto counts = f.keys.clear_nonce_book();
    EXPECT_EQ(counts.batches, 2u);
    EXPECT_EQ(f.admission.nonces.batches(), 0u);
}

TEST(ListKeyStore, ADamagedStoreAnswersFromItsModeFile) {
    vk::ViewerKeyStore store = vk::build_damaged_store("no folder");
    core::admission::Admission admission;
    ListKeyStore keys{store, admission};
    EXPECT_TRUE(keys.loaded());
    EXPECT_TRUE(keys.damaged());
    EXPECT_EQ(keys.lookup_key(kid('a')), Lookup::Damaged);
    EXPECT_EQ(keys.mode_file(), core::agent::AdmissionMode::Strict);
    store.mode_file = 0;
    EXPECT_EQ(keys.mode_file(), core::agent::AdmissionMode::Observe);
    EXPECT_FALSE(keys.trusted_devices_mode());
    EXPECT_FALSE(keys.grant_token());
    EXPECT_TRUE(keys.delegations().empty());
    EXPECT_FALSE(keys.active_record(kid('a')));
}

}  // namespace
}  // namespace halvern::app::startup
