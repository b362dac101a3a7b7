/*
 * Runs join and leave statements against a real key store and a write queue that is never drained.
 * A refused statement gives an acknowledgement and leaves the queue empty, while an accepted one
 * gives none and leaves one operation queued. Each World starts from a valid join, which a test
 * then alters in one respect to reach a given check.
 */
#include "core/admission/admission/party/party.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/log/capture_sink.hpp"
#include "core/admission/admission/tests/party_join.hpp"
#include "core/admission/viewer_keys/tests/signer.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::admission::party {
namespace {

using base::json::Object;
using base::json::Value;
using vk::testing::Signer;
using testing::Join;
constexpr std::int64_t kNow = 10'000'000'000;
const std::string kPc = "pc-device-1";

// The four signers play different parts: a confirmed owner, an owner whose key is unconfirmed, a
// guest, and a leader who is not on the list.
struct World {
    vk::ViewerKeyStore store = vk::build_store("x", "y");
    trusted::TrustedState t;
    OfferRateBucket bucket;
    Signer owner, shy, guest, leader;
    PartyStatementId id;

    explicit World(bool strict = true) {
        vk::KeyList list;
        list.trusted_devices_mode = strict;
        list.keys.push_back(vk::testing::listed(owner.key(), 7));
        list.keys.push_back(vk::testing::listed(shy.key(), 8));
        // Applies to the key pushed just before, so it has to stay directly after that push; the
        // same holds for the guest role below.
        list.keys.back().unconfirmed = true;
        list.keys.push_back(vk::testing::listed(guest.key(), 9));
        list.keys.back().role = vk::Role::Guest;
        vk::ListProbe p;
        p.outcome = vk::ListProbe::Healthy{std::move(list)};
        vk::open_store(store, std::move(p));
        t.store = &store;
        t.run = [] {};  // the writes wait in the queue, where these tests read them
        // The bytes go into the signed statement and the text into the acknowledgement, so the two
        // must describe the same id.
        id.bytes.fill(0x21);
        id.text = base::base64url_encode(id.bytes);
    }
    // Gives a join that passes as it stands. It points at the World's signers and must not outlive
    // it.
    Join join() {
        Join j;
        j.device_id = kPc;
        j.party_id = id.bytes;
        j.leader = &leader;
        j.by = &owner;
        return j;
    }
    std::optional<PartyAck> take(const Join& j) { return take_party_join(t, bucket, kPc, id, j.value(), 10, kNow); }
};

TEST(PartyStatements, AReadablePartyIdOrNoAnswer) {
    const std::string good = base::base64url_encode(std::vector<std::uint8_t>(16, 0x21));
    EXPECT_TRUE(read_party_statement(good, PartyOp::Join));
    log::ScopedCapture capture;
    // Sixteen bytes take 22 base64url characters. The first case has one too many. The second ends
    // in B, which sets bits that 16 bytes leave unused: 22 characters carry 132 bits, and the last
    // 4 must be zero. The third carries only 15 bytes, followed by padding.
    for (std::string bad : {good + "A", good.substr(0, 21) + "B", good.substr(0, 20) + "=="}) {
        EXPECT_FALSE(read_party_statement(bad, PartyOp::Leave)) << bad;
    }
    EXPECT_FALSE(read_party_statement(std::nullopt, PartyOp::Join));
    // Three unreadable ids and the absent one make four warnings, with the same text for a join
    // and a leave.
    EXPECT_EQ(capture->count("party: a statement without a readable party_id (the server's schema forbids it); nothing "
                             "to answer"),
              4u);
}

TEST(PartyStatements, AJoinIsCheckedInOrder) {
    const vk::Id16 token = [] {
        vk::Id16 t{};
        t.fill(0x55);
        return t;
    }();
    // An empty result means that the join is taken, as take_party_join then returns no
    // acknowledgement.
    struct Row {
        const char* what;
        bool strict;
        std::function<void(World&, Join&)> change;
        std::optional<PartyResult> result;
    };
    const Row rows[] = {
        {"signed by an owner", true, [](World&, Join&) {}, std::nullopt},
        {"an empty name signs as an absent one", true, [](World&, Join& j) { j.empty_name = true; }, std::nullopt},
        {"the list damaged", true, [](World& w, Join&) { w.store.list = vk::Damage{}; }, PartyResult::Damaged},
        {"a party name with a control", true, [](World&, Join& j) { j.party = "a\x01"; }, PartyResult::Malformed},
        {"a party name of 65 characters", true, [](World&, Join& j) { j.party = std::string(65, 'p'); },
         PartyResult::Malformed},
        {"another PC", true, [](World&, Join& j) { j.device_id = "pc-2"; }, PartyResult::Device},
        {"a guest signs", true, [](World& w, Join& j) { j.by = &w.guest; }, PartyResult::Signer},
        {"an unconfirmed owner, strict", true, [](World& w, Join& j) { j.by = &w.shy; }, PartyResult::Signer},
        {"an unconfirmed owner, observe", false, [](World& w, Join& j) { j.by = &w.shy; }, std::nullopt},
        {"signed by another key", true, [](World& w, Join& j) { j.sign_with = &w.shy; }, PartyResult::BadSig},
        {"a token the PC does not have", true, [&](World&, Join& j) { j.token = token; }, PartyResult::Stale},
        {"no token while the PC has one", true,
         [&](World& w, Join&) { w.store.loaded()->notes.grant_token = token; }, PartyResult::Stale},
        {"the PC's token", true,
         [&](World& w, Join& j) {
             // The token has to be on both sides: the rows above that set it only in the statement
             // or only in the store's notes are Stale.
             w.store.loaded()->notes.grant_token = token;
             j.token = token;
         },
         std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        World w(r.strict);
        Join j = w.join();
        // The change comes before take, which builds and signs the statement, so an altered party
        // name or device id fails its own check and not the signature's.
        r.change(w, j);
        const std::optional<PartyAck> ack = w.take(j);
        EXPECT_EQ(ack ? std::optional(ack->result) : std::nullopt, r.result);
        if (ack) {
            EXPECT_EQ(ack->party_id, w.id.text);
            EXPECT_EQ(ack->op, PartyOp::Join);
            EXPECT_TRUE(w.t.queue.empty());
            continue;
        }
        // The party is already in the store's notes while its write is still queued, so the state
        // in memory does not wait for the disk.
        ASSERT_EQ(w.t.queue.size(), 1u);
        EXPECT_EQ(trusted::op_name(w.t.queue[0].op), "join");
        ASSERT_EQ(w.store.loaded()->notes.parties.size(), 1u);
        EXPECT_EQ(w.store.loaded()->notes.parties[0].leader.key.key_id, w.leader.key().key_id);
    }
}

// A leave carries no signature and is taken even though this World never joined the party. Only
// the damaged list makes it fail.
TEST(PartyStatements, ALeaveIsTakenAsItComes) {
    World w;
    EXPECT_FALSE(take_party_leave(w.t, w.bucket, w.id, 10, kNow));
    ASSERT_EQ(w.t.queue.size(), 1u);
    EXPECT_EQ(trusted::op_name(w.t.queue[0].op), "leave");
    EXPECT_TRUE(w.t.queue[0].keys.empty());
    w.store.list = vk::Damage{};
    EXPECT_EQ(take_party_leave(w.t, w.bucket, w.id, 10, kNow)->result, PartyResult::Damaged);
    log::ScopedCapture capture;
    (void)refuse_party_leave("p", PartyOp::Leave, PartyResult::Busy, 4, "x");
    EXPECT_EQ(capture->find(kPartyTarget, "party: leave refused")[0].field_text("result"), "busy");
}

}  // namespace
}  // namespace halvern::core::admission::party
