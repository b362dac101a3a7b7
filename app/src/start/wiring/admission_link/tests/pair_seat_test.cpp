// The seat's pairing and landing operations as the orchestrator calls them,
// on a real store with key cards signed in the test.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/src/start/wiring/admission_link/agent_admission.hpp"
#include "app/src/start/wiring/admission_link/tests/seat_store.hpp"
#include "core/admission/admission/pairing.hpp"
#include "core/admission/admission/tests/pairing_fixtures.hpp"
#include "core/admission/admission/tests/recording_neighbours.hpp"
#include "core/admission/viewer_keys/tests/signer.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::admission {
namespace pair_seat_tests {

using base::json::Object;
using base::json::Value;
using vk::testing::Signer;
using testing::card_of;
using agent::LandedChange;

// A strict list with one owner and one guest and the pairing panel already open. The seat refers
// to the members above it and captures this, so it stays last and the World stays in place.
struct World {
    Admission a;
    testing::SeatStore disk;
    trusted::TrustedState t;
    testing::RecordingNeighbours n;
    Signer owner;  // person 7's listed owner key
    Signer guest;  // person 8's listed guest key
    std::uint64_t agent_ms = 10;
    AgentAdmission seat{a, t, n, [] { return std::int64_t{10'000'000'000}; }, [this] { return agent_ms; }};

    World() {
        vk::KeyList list = testing::owner_and_guest(owner.key(), guest.key(), true);
        disk.open(list, t, 10'000'000'000);
        // Set before the panel opens, because the opening remembers the current epoch. It is the 5
        // that panel_token reports, and a later epoch counts as another panel.
        t.epoch = 5;
        seat.set_pairing_panel_open(true, "test");
    }
    // Puts a request in as if the server had sent it. With nullopt for the key the request is kept
    // all the same, but there is no key to write.
    void request(const std::string& id, std::int64_t user, std::optional<Value> key) {
        (void)on_pair_request(a, PairRequestMessage{id, user, "Ann", std::nullopt, std::move(key)}, agent_ms);
    }
};

TEST(AgentAdmissionPairing, TheRequestsKeyIsHeldAndReadBack) {
    World w;
    Signer phone;
    w.request("r1", 9, card_of(phone));
    w.request("r2", 10, std::nullopt);
    const auto held = w.seat.waiting_pair_request("r1");
    ASSERT_TRUE(held && held->key);
    EXPECT_EQ(held->telegram_user_id, 9);
    EXPECT_EQ(held->key->key_id.text, phone.key().key_id.text);
    EXPECT_EQ(held->key->kind, "browser");
    // The digest is taken over the key's spki bytes alone, so it can be worked out again from the
    // signer.
    EXPECT_EQ(held->key->digest, vk::sha256_of_pieces({phone.key().spki}));
    const auto bare = w.seat.pair_request_entry("r2");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->key);
    EXPECT_FALSE(w.seat.waiting_pair_request("nope"));
    EXPECT_TRUE(w.seat.answer_pair_request("r1"));
    // The request waits a bounded time on the agent clock.
    w.agent_ms += kPairRequestWaitMs + 1;
    // Only the agent clock has moved, one millisecond past the wait, and no other call came
    // between: the lookups themselves see that the request is too old.
    EXPECT_FALSE(w.seat.answer_pair_request("r1"));
    EXPECT_FALSE(w.seat.pair_request_entry("r1"));
}

TEST(AgentAdmissionPairing, TheTrustedDevicesStandingOfPeople) {
    World w;
    // Two unsigned sessions since the panel opened, set directly in the state. They come back as
    // unsigned_since_panel.
    w.t.live = 2;
    const auto s = w.seat.trusted_devices_state();
    EXPECT_TRUE(s.available);
    EXPECT_TRUE(s.keys_loaded);
    EXPECT_TRUE(s.strict);
    EXPECT_EQ(s.panel_token, 5u);
    EXPECT_EQ(s.unsigned_since_panel, 2u);
    // No binding is set up yet, so these roles come from the listed keys.
    EXPECT_EQ(w.seat.person_role_on_pc(7), agent::PcRole::Owner);
    EXPECT_EQ(w.seat.person_role_on_pc(8), agent::PcRole::Guest);
    EXPECT_EQ(w.seat.has_working_owner_key(7), true);
    EXPECT_EQ(w.seat.has_working_owner_key(8), false);
    w.t.bound_owners = {8};
    // A binding as owner outweighs the guest key in the list.
    EXPECT_EQ(w.seat.person_role_on_pc(8), agent::PcRole::Owner);
    // Without a list nothing is known.
    w.t.store = nullptr;
    EXPECT_FALSE(w.seat.trusted_devices_state().available);
    // With no list to read the mode from, the answer falls to the strict side.
    EXPECT_TRUE(w.seat.trusted_devices_state().strict);
    // Unknown is kept apart from Guest, so a missing list is not read as proof that person 7 is no
    // owner.
    EXPECT_EQ(w.seat.person_role_on_pc(7), agent::PcRole::Unknown);
    EXPECT_FALSE(w.seat.has_working_owner_key(7));
}

// A press that fails sets the flag of its own cause, stages nothing and leaves the request
// waiting, so the owner can press again.
TEST(AgentAdmissionPairing, APressThatDoesNotGoAhead) {
    struct Row {
        const char* what;
        const char* id;
        std::int64_t user;
        agent::Role role;
        bool refused, second_step_required, role_refused;
    };
    // The request is always r1 and comes from the row's user. Row one therefore fails on the id
    // alone, row two has the right role but lacks the second step, and row three names a role that
    // person 8's guest standing does not bear out.
    const Row rows[] = {
        {"no such request", "other", 9, agent::Role::Guest, true, false, false},
        {"an owner's new device without the second step", "r1", 7, agent::Role::Owner, false, true, false},
        {"a guest pressed as owner", "r1", 8, agent::Role::Owner, false, false, true},
    };
    for (const Row& r : rows) {
        World w;
        Signer phone;
        w.request("r1", r.user, card_of(phone));
        const auto out = w.seat.allow_pair_request(r.id, r.user, r.role, false, false);
        EXPECT_EQ(out.refused, r.refused) << r.what;
        EXPECT_EQ(out.second_step_required, r.second_step_required) << r.what;
        EXPECT_EQ(out.role_refused, r.role_refused) << r.what;
        EXPECT_FALSE(out.staged_ticket) << r.what;
        // Contrast with a press that goes ahead, which takes the request out of the waiting ones.
        EXPECT_TRUE(w.seat.waiting_pair_request("r1")) << r.what;
    }
}

TEST(AgentAdmissionPairing, AnAllowedKeyIsQueuedAndLandsInTheList) {
    World w;
    Signer phone;
    w.request("r1", 9, card_of(phone));
    // Planning changes nothing: the same request is planned again below and then really allowed.
    const auto plan = w.seat.plan_allow_key_write(9, w.seat.waiting_pair_request("r1")->key, true, false);
    EXPECT_EQ(plan.kind, AllowPlan::Kind::Writes);
    EXPECT_FALSE(plan.unconfirmed);
    // A session counting against the window, or another panel, taints it.
    for (auto [live, epoch] : {std::pair{1, 5}, std::pair{0, 6}}) {
        // The panel was opened at epoch 5 with no live sessions. The pair 1 and 5 fails on the
        // session, 0 and 6 on the epoch, so each condition is seen to taint the key by itself.
        w.t.live = static_cast<std::uint64_t>(live);
        w.t.epoch = static_cast<std::uint64_t>(epoch);
        EXPECT_TRUE(w.seat.plan_allow_key_write(9, w.seat.waiting_pair_request("r1")->key, true, false).unconfirmed);
    }
    // Back to the clean window, or the press below would list the key as unconfirmed.
    w.t.live = 0;
    w.t.epoch = 5;

    const auto out = w.seat.allow_pair_request("r1", 9, agent::Role::Guest, false, false);
    ASSERT_TRUE(out.staged_ticket);
    EXPECT_TRUE(out.with_key);
    EXPECT_FALSE(out.unconfirmed);
    ASSERT_TRUE(out.key_id);
    EXPECT_EQ(out.key_id->text, phone.key().key_id.text);
    EXPECT_EQ(out.digest, vk::sha256_of_pieces({phone.key().spki}));
    // The press used the request up, so it cannot be allowed twice.
    EXPECT_FALSE(w.seat.waiting_pair_request("r1"));

    w.seat.queue_admission_change(*out.staged_ticket);
    EXPECT_TRUE(w.t.admissions.contains(*out.staged_ticket));
    // The ticket is already in flight, so this call adds no second operation. The empty queue
    // below confirms it.
    w.seat.queue_admission_change(*out.staged_ticket);  // queued once
    ASSERT_TRUE(w.t.in_flight);
    EXPECT_TRUE(w.t.queue.empty());

    // Its file job lands: the key is in the file, and the change reaches the
    // orchestrator as a key added.
    w.disk.land(w.seat);
    EXPECT_FALSE(w.t.in_flight);
    // The staged change is kept until its report comes back and dropped then.
    EXPECT_FALSE(w.t.admissions.contains(*out.staged_ticket));
    const auto on_disk = w.disk.disk.on_disk();
    EXPECT_TRUE(std::ranges::any_of(on_disk.keys, [&](const vk::ListedKey& k) { return k.key.key_id == *out.key_id; }));
    auto changes = w.seat.take_landed_changes();
    ASSERT_EQ(changes.size(), 1u);
    const LandedChange& landed = changes[0];
    EXPECT_EQ(landed.ticket, *out.staged_ticket);
    ASSERT_TRUE(std::holds_alternative<LandedChange::KeyAdded>(landed.outcome));
    // The digest shown at the press and the one that landed have to match, which ties the written
    // key to the one the owner allowed.
    EXPECT_EQ(std::get<LandedChange::KeyAdded>(landed.outcome).digest, out.digest);
    EXPECT_EQ(std::get<LandedChange::KeyAdded>(landed.outcome).telegram_user_id, 9);
    // Taking the changes empties the list, so each one is handed over once.
    EXPECT_TRUE(w.seat.take_landed_changes().empty());
    // Landing updates the seat's list. Settling is a separate step that turns the landed change
    // into what the orchestrator has to do: journal events, the listed key and perhaps a session's
    // decision.
    const auto effects = w.seat.settle_admission_landing(landed);
    ASSERT_EQ(effects.journal_events.size(), 1u);
    const auto& added = std::get<AdmissionKeyEvent::KeyAdded>(effects.journal_events[0].v);
    EXPECT_EQ(added.ground, "pair");
    EXPECT_FALSE(added.guest_new_device);
    ASSERT_TRUE(effects.listed_pairing_key);
    EXPECT_TRUE(effects.listed_pairing_key->rpk);
    // No session was waiting on this write, so there is nobody to admit or refuse.
    EXPECT_FALSE(effects.decision);
    // Settled once: a second landing of the ticket finds nothing pending.
    const auto again = w.seat.settle_admission_landing(landed);
    EXPECT_TRUE(again.journal_events.empty());
    EXPECT_FALSE(again.listed_pairing_key);
}

// A slow report ends the session's wait but not the write's. The pending entry has to outlive the
// session, so that the real landing can still be journalled.
TEST(AgentAdmissionLanding, ASlowWriteRefusesItsSessionOnceAndTheLateLandingAnswersNobody) {
    World w;
    SessionRequest r;
    r.session = "s1";
    r.telegram_user_id = 9;
    (void)session_requested(w.a, r, 0);
    Signer phone;
    // waits_for in the session and the key of waiting_writes are two ends of one link and must
    // name the same ticket, here 4.
    w.a.requested.at("s1").waits_for = 4;
    w.a.waiting_writes[4] = WaitingWrite{"s1", phone.key().key_id, "grant", AdmissionMode::Strict, false, {}, false};
    // A pairing's write with no session behind it, for the slow report that concerns nobody.
    w.a.waiting_writes[5] = WaitingWrite{std::nullopt, phone.key().key_id, "pair", AdmissionMode::Strict, false, {}, false};

    LandedChange slow;
    slow.ticket = 4;
    slow.slow = true;
    const auto first = w.seat.settle_admission_landing(slow);
    ASSERT_TRUE(first.decision);
    EXPECT_EQ(first.decision->session, "s1");
    EXPECT_FALSE(first.decision->admitted);
    EXPECT_EQ(first.decision->verdict, verdict("key_list_damaged", "write_failed"));
    EXPECT_FALSE(w.a.requested.contains("s1"));
    EXPECT_TRUE(w.a.waiting_writes.contains(4));
    // The session went with the first report, so a repeat has nobody left to refuse.
    EXPECT_FALSE(w.seat.settle_admission_landing(slow).decision);

    // A slow landing with no session changes nothing.
    slow.ticket = 5;
    EXPECT_FALSE(w.seat.settle_admission_landing(slow).decision);
    EXPECT_TRUE(w.a.waiting_writes.contains(5));

    LandedChange late;
    late.ticket = 4;
    late.outcome = LandedChange::KeyAdded{phone.key().key_id, {}, 9, false, false, true};
    const auto effects = w.seat.settle_admission_landing(late);
    // The key did land, but its session was already refused. Admitting it now would contradict the
    // answer given.
    EXPECT_FALSE(effects.decision);
    ASSERT_EQ(effects.journal_events.size(), 1u);
    EXPECT_TRUE(std::get<AdmissionKeyEvent::KeyAdded>(effects.journal_events[0].v).guest_new_device);
    // The real landing closes the entry, where the slow one left it.
    EXPECT_FALSE(w.a.waiting_writes.contains(4));
}

TEST(AgentAdmissionLanding, AWaitingSessionIsDecidedOnTheLandedKey) {
    World w;
    SessionRequest r;
    r.session = "s1";
    r.telegram_user_id = 8;
    (void)session_requested(w.a, r, 0);
    w.a.requested.at("s1").waits_for = 3;
    // The key is the guest key that the list already holds for person 8, so the session can be
    // judged as signed once the change is reported installed.
    w.a.waiting_writes[3] = WaitingWrite{"s1", w.guest.key().key_id, "endorse", AdmissionMode::Strict, false, {}, false};
    LandedChange landed;
    landed.ticket = 3;
    landed.outcome = LandedChange::Installed{};
    const auto effects = w.seat.settle_admission_landing(landed);
    ASSERT_TRUE(effects.decision);
    EXPECT_TRUE(effects.decision->admitted);
    EXPECT_EQ(effects.decision->verdict.code, "signed");
    // The viewer's key status: members in the order of their keys.
    EXPECT_EQ(effects.decision->key_status,
              R"({"admit":"endorse","kid":")" + w.guest.key().key_id.text + R"(","mode":"strict","t":"ks","verdict":"signed"})");

    // A refusal at the write refuses the session.
    (void)session_requested(w.a, SessionRequest{"s2", 8, {}, {}, {}, vk::Role::Guest}, 0);
    w.a.requested.at("s2").waits_for = 6;
    w.a.waiting_writes[6] = WaitingWrite{"s2", w.guest.key().key_id, "endorse", AdmissionMode::Strict, false, {}, false};
    landed.ticket = 6;
    landed.outcome = vk::StoreRefusal{vk::StoreRefusal::Code::Full, "", ""};
    const auto refused = w.seat.settle_admission_landing(landed);
    ASSERT_TRUE(refused.decision);
    EXPECT_FALSE(refused.decision->admitted);
    ASSERT_TRUE(refused.decision->key_status);
    // admit names the way a session was let in, so a refused one carries no such member, though
    // the entry's ground was endorse.
    EXPECT_EQ(refused.decision->key_status->find(R"("admit":)"), std::string::npos);
    // The status sent to the viewer has to carry the very code of the decision. The test compares
    // the two and does not fix which code a full list gives.
    EXPECT_NE(refused.decision->key_status->find(R"("verdict":")" + refused.decision->verdict.code + "\""),
              std::string::npos);
    EXPECT_FALSE(w.a.requested.contains("s2"));
}

}  // namespace pair_seat_tests
}  // namespace halvern::core::admission
