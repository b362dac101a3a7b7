// The seat's side of binding_added after a pc_allow press, owner_changed and
// the server's party statements, as the orchestrator's dispatch calls them,
// on a list in real files with keys and statements signed in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/src/start/wiring/admission_link/agent_admission.hpp"
#include "app/src/start/wiring/admission_link/tests/seat_store.hpp"
#include "base/base64.hpp"
#include "base/log/capture_sink.hpp"
#include "core/admission/admission/bindings.hpp"
#include "core/admission/admission/pairing.hpp"
#include "core/admission/admission/party/party.hpp"
#include "core/admission/admission/tests/pairing_fixtures.hpp"
#include "core/admission/admission/tests/party_join.hpp"
#include "core/admission/admission/tests/recording_neighbours.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::admission {
namespace dispatch_seat_tests {

using agent::LandedChange;
using base::json::Object;
using base::json::Value;
using vk::testing::Signer;
using testing::card_of;
using Code = vk::StoreRefusal::Code;
using party::PartyOp;
using party::PartyResult;

// The seat's clock and the store's unix_now both return this value, so the two agree on the time
// in each test.
constexpr std::int64_t kNow = 10'000'000'000;
// The Admission's device_id and the one a join statement is made out to. A statement naming
// another device is answered PartyResult::Device.
const std::string kPc = "pc-device-1";

struct World {
    Admission a;
    testing::SeatStore disk;
    trusted::TrustedState t;
    testing::RecordingNeighbours n;
    Signer owner;   // person 7's confirmed owner key
    Signer guest;   // person 8's guest key
    Signer phone;   // the newcomer's device, person 9
    Signer leader;  // a party's leader
    // The agent clock, read through the seat's lambda at each call, so a test can move it by
    // assigning here.
    std::uint64_t agent_ms = 10;
    std::vector<std::string> published;
    AgentAdmission seat{a, t, n, [] { return kNow; }, [this] { return agent_ms; }};

    // strict picks the mode of the stored list: false is observe mode, where a key held after a
    // press may still be written on the server's binding.
    explicit World(bool strict) {
        vk::KeyList list = testing::owner_and_guest(owner.key(), guest.key(), strict);
        disk.open(list, t, kNow);
        a.device_id = kPc;
        // Set after disk.open, so what opening might publish is not recorded. The first argument
        // alone is kept, since the tests count publications and do not compare their content.
        t.publish = [this](std::string_view why, std::string_view) { published.emplace_back(why); };
    }

    // «Разрешить» pressed at the PC while a guest's session is live: the
    // newcomer's key is held for the server's binding.
    void press_pc_allow(const std::string& request, std::int64_t user, const Signer& device) {
        // One key an opening of the pairing panel.
        seat.set_pairing_panel_open(false, "test");
        // Closing first makes this a new opening, which is what lets one test press for r1 and
        // then for r2.
        seat.set_pairing_panel_open(true, "test");
        (void)on_pair_request(a, PairRequestMessage{request, user, "Neo", std::nullopt, card_of(device)}, agent_ms);
        // The fourth argument, true here, is what holds the key: the press leaves no ticket and
        // the key goes into pairs.pc_allow. The same press with false stages a ticket at once, as
        // the pressed-role test below shows.
        const auto record = seat.allow_pair_request(request, user, agent::Role::Guest, true, false);
        // A failed ASSERT in a helper leaves the helper alone: the test is marked failed, but the
        // caller still runs on.
        ASSERT_FALSE(record.refused);
        ASSERT_FALSE(record.staged_ticket);
        ASSERT_TRUE(a.pairs.pc_allow.contains(request));
    }
    // Looks the signer's key up in the file as it is now, not in the loaded list, and gives null
    // when it is absent. The pointer leads into a static list shared by all Worlds, so it holds
    // until the next call.
    const vk::ListedKey* on_disk(const Signer& s) {
        static vk::KeyList read;
        read = disk.disk.on_disk();
        auto it = std::ranges::find_if(read.keys,
                                       [&](const vk::ListedKey& k) { return k.key.key_id == s.key().key_id; });
        return it == read.keys.end() ? nullptr : &*it;
    }
};

// The server's binding turns a held key into a staged ticket or forgets it. bound_after_pc_allow
// judges the state at the time of the binding, not at the time of the press, which is why each row
// changes the world between the two.
TEST(AgentAdmissionDispatch, ABindingAfterPcAllowWritesTheHeldKeyOnlyInObserveModeForANewGuest) {
    struct Row {
        const char* what;
        bool strict;
        // Runs after both presses and before the binding arrives.
        std::function<void(World&)> meanwhile;
        bool written;
        // The message that must be logged exactly once for the row. It tells the owner case from
        // the others, which the empty ticket list alone would not.
        const char* line;
    };
    // Strict mode, a missing store and a damaged list end on the same line: a key is written here
    // only when a list is loaded and known to be in observe mode. The owner row differs, as person
    // 9 already stands in bound_owners when the binding is handled.
    const Row rows[] = {
        {"observe mode, a new guest", false, [](World&) {}, true, "admission: allow: the key goes to the list"},
        {"strict mode", true, [](World&) {}, false,
         "admission: BindingAdded after pc_allow in strict mode: the key is forgotten"},
        {"no key list", false, [](World& w) { w.t.store = nullptr; }, false,
         "admission: BindingAdded after pc_allow in strict mode: the key is forgotten"},
        {"a damaged list", false, [](World& w) { w.disk.disk.store.list = vk::Damage{}; }, false,
         "admission: BindingAdded after pc_allow in strict mode: the key is forgotten"},
        {"the newcomer became a bound owner", false, [](World& w) { w.t.bound_owners = {9}; }, false,
         "admission: BindingAdded after pc_allow for an owner on this PC: the key is forgotten, not activated (it "
         "would land a guest's)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        World w(r.strict);
        w.press_pc_allow("r1", 9, w.phone);
        Signer other;
        // A second person's held key, to show that the binding of person 9 takes r1 and leaves r2.
        // It also shows that reopening the panel does not drop r1.
        w.press_pc_allow("r2", 10, other);
        r.meanwhile(w);
        // Started after the presses, so the count below covers bound_after_pc_allow alone.
        log::ScopedCapture capture;
        const auto tickets = w.seat.bound_after_pc_allow(9);
        EXPECT_EQ(capture->count(r.line), 1u);
        // The person's key leaves the holding either way; another's stays.
        EXPECT_FALSE(w.a.pairs.pc_allow.contains("r1"));
        EXPECT_TRUE(w.a.pairs.pc_allow.contains("r2"));
        // The first call took the key out of the holding, so a repeated binding stages nothing a
        // second time.
        EXPECT_TRUE(w.seat.bound_after_pc_allow(9).empty());
        if (!r.written) {
            EXPECT_TRUE(tickets.empty());
            continue;
        }
        ASSERT_EQ(tickets.size(), 1u);
        // A ticket is only staged. Nothing is written until it is queued, and the seat learns the
        // result when the job's report is handed back by land.
        w.seat.queue_admission_change(tickets[0]);
        w.disk.land(w.seat);
        // On the server's word: a guest's key, unconfirmed.
        const vk::ListedKey* listed = w.on_disk(w.phone);
        ASSERT_NE(listed, nullptr);
        EXPECT_EQ(listed->role, vk::Role::Guest);
        EXPECT_TRUE(listed->unconfirmed);
        EXPECT_EQ(listed->person.telegram_user_id, 9);
        const auto landed = w.seat.take_landed_changes();
        ASSERT_EQ(landed.size(), 1u);
        // The ticket is what ties a landed change to the press or binding that staged it.
        EXPECT_EQ(landed[0].ticket, tickets[0]);
        EXPECT_TRUE(std::holds_alternative<LandedChange::KeyAdded>(landed[0].outcome));
    }
}

// The newcomer's key is staged as a guest's; by the time its write comes,
// they are an owner here (a binding, or a working owner key of theirs): it
// is not written.
TEST(AgentAdmissionDispatch, APcAllowKeyIsNotWrittenForAPersonWhoBecameAnOwnerBeforeItsWrite) {
    // Either ground alone is enough to stop the write: the server naming person 9 as owner, or an
    // owner key of theirs in the list.
    for (const bool by_bindings : {true, false}) {
        SCOPED_TRACE(by_bindings ? "bound owner" : "an owner key of theirs");
        World w(false);
        w.press_pc_allow("r1", 9, w.phone);
        // Staging succeeds here, as person 9 is still a newcomer. The change of role comes between
        // this call and the queueing, so the write's own check has to catch it.
        const auto tickets = w.seat.bound_after_pc_allow(9);
        ASSERT_EQ(tickets.size(), 1u);
        if (by_bindings) {
            w.t.bound_owners = {9};
        } else {
            Signer laptop;
            // listed gives an owner's key unless the role is changed afterwards, so this entry
            // makes person 9 an owner without touching bound_owners.
            auto k = vk::testing::listed(laptop.key(), 9);
            // Goes into the loaded list in memory, the one the write is judged against. The file
            // is left as it was.
            w.disk.disk.store.loaded()->keys.push_back(k);
        }
        log::ScopedCapture capture;
        w.seat.queue_admission_change(tickets[0]);
        w.disk.land(w.seat);
        const auto found = capture->find(trusted::kTrustedTarget,
                                         "trusted devices: a pc_allow key's write: its person is an owner on this PC "
                                         "now; not written (role_changed)");
        ASSERT_EQ(found.size(), 1u);
        // The field names the ground that decided, so the two passes of the loop cannot be
        // mistaken for each other.
        EXPECT_EQ(found[0].field_text("by_bindings"), by_bindings ? "true" : "false");
        EXPECT_EQ(w.on_disk(w.phone), nullptr);
        const auto landed = w.seat.take_landed_changes();
        ASSERT_EQ(landed.size(), 1u);
        // A cancelled write still reaches the orchestrator under its ticket, with the refusal as
        // the outcome, so whoever waits on the ticket gets an answer.
        const auto* refusal = std::get_if<vk::StoreRefusal>(&landed[0].outcome);
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->code, Code::RoleChanged);
    }
}

// A press not held for the owner keeps the derived-role check: the pressed
// guest who became a bound owner is refused role_changed at the write.
TEST(AgentAdmissionDispatch, APressedRoleThatNoLongerHoldsAtTheWriteIsRefused) {
    // Strict mode does not stop this press, because its key is staged on the owner's own act and
    // not held for the server's word.
    World w(true);
    w.seat.set_pairing_panel_open(true, "test");
    (void)on_pair_request(w.a, PairRequestMessage{"r1", 9, "Neo", std::nullopt, card_of(w.phone)}, w.agent_ms);
    const auto record = w.seat.allow_pair_request("r1", 9, agent::Role::Guest, false, false);
    ASSERT_TRUE(record.staged_ticket);
    // Has to stand before the queueing: without a runtime the file job runs in place, so a later
    // change of role would come after the check.
    w.t.bound_owners = {9};
    log::ScopedCapture capture;
    w.seat.queue_admission_change(*record.staged_ticket);
    w.disk.land(w.seat);
    EXPECT_EQ(capture->count("trusted devices: a pairing's write: the role derived now is not the one its press named; "
                             "cancelled whole (role_changed)"),
              1u);
    const auto landed = w.seat.take_landed_changes();
    ASSERT_EQ(landed.size(), 1u);
    // std::get throws when the outcome is not a refusal, which fails the test just as a wrong code
    // does.
    EXPECT_EQ(std::get<vk::StoreRefusal>(landed[0].outcome).code, Code::RoleChanged);
}

// A session whose role rests on the binding follows the owner change, while one signed by a key
// keeps the role that key gave it. A session with no decided offer is left out altogether.
TEST(AgentAdmissionDispatch, OwnerChangedMovesTheUnsignedSessionsAndTheBoundOwners) {
    World w(true);
    // The flag is true for a guest: person 7 starts as the owner and person 8 as a guest.
    w.a.bound_people = {{7, false}, {8, true}};
    // Brings the trusted state's bound_owners in line with the map, so the change below starts
    // from owner 7.
    admission::owners_changed(w.t, w.a.bound_people);
    // Puts a session into requested and then writes its decision by hand, so no offer has to be
    // signed or judged. keyed marks a decision resting on a key.
    const auto decide = [&](const std::string& id, std::int64_t user, vk::Role role, bool keyed, bool decided) {
        (void)session_requested(w.a, SessionRequest{id, user, {}, {}, {}, role}, 0);
        RequestedSession& s = w.a.requested.at(id);
        s.decided = SessionPerson{user, {}, {}, role, keyed};
        s.decided_offer = decided;
    };
    // Requested in the order s2, s1, s3, s0, while the results below come sorted by session id.
    decide("s2", 8, vk::Role::Guest, false, true);  // unsigned
    decide("s1", 7, vk::Role::Owner, true, true);   // the owner's key signed it
    decide("s3", 8, vk::Role::Guest, false, false);  // its first offer not decided yet
    decide("s0", 7, vk::Role::Owner, false, true);  // unsigned
    using R = agent::Role;
    using List = std::vector<std::pair<std::string, R>>;

    // Drops what the set-up published, so the counts below belong to the seat's owners_changed.
    w.published.clear();
    // Owner 7 gives way to 8: s0 is 7's and unsigned, so it falls to guest; s1 is 7's but signed,
    // so it stays owner; s2 is 8's and rises to owner. s3 is missing from the result. Sessions
    // that did not move are listed too.
    EXPECT_EQ(w.seat.owners_changed(8), (List{{"s0", R::Guest}, {"s1", R::Owner}, {"s2", R::Owner}}));
    EXPECT_EQ(w.t.bound_owners, (std::set<std::int64_t>{8}));
    EXPECT_EQ(w.a.bound_people, (std::map<std::int64_t, bool>{{7, true}, {8, false}}));
    EXPECT_EQ(w.a.requested.at("s2").decided.role, vk::Role::Owner);
    // s3 belongs to the new owner, yet its provisional role is not rewritten, since its first
    // offer is still to be decided.
    EXPECT_EQ(w.a.requested.at("s3").decided.role, vk::Role::Guest);
    EXPECT_EQ(w.published.size(), 1u);
    // The same owners again change nothing and publish nothing.
    EXPECT_EQ(w.seat.owners_changed(8), (List{{"s0", R::Guest}, {"s1", R::Owner}, {"s2", R::Owner}}));
    EXPECT_EQ(w.published.size(), 1u);

    log::ScopedCapture capture;
    // No owner at all: s2 falls back to guest, s0 already is one, and s1 still stands on its key.
    EXPECT_EQ(w.seat.owners_changed(std::nullopt), (List{{"s0", R::Guest}, {"s1", R::Owner}, {"s2", R::Guest}}));
    EXPECT_TRUE(w.t.bound_owners.empty());
    const auto rewrite =
        capture->find(kAdmissionTarget,
                      "admission: owner_changed rewrites the binding roles (no owner: every binding a guest)");
    ASSERT_EQ(rewrite.size(), 1u);
    // Counts the sessions whose role changed, here s2 alone, while bound counts the bindings,
    // which stay two even with no owner.
    EXPECT_EQ(rewrite[0].field_text("moved"), "1");
    EXPECT_EQ(rewrite[0].field_text("bound"), "2");
    EXPECT_EQ(capture->count("admission: owner_changed moves an unsigned session's role"), 1u);
}

// party and party_text are the same id as bytes and as text: a join carries the bytes, while
// leaves and answers use the text. The text is derived once, so the two cannot drift apart.
struct PartyWorld : World {
    vk::Id16 party{};
    std::string party_text;
    PartyWorld() : World(true) {
        party.fill(0x21);
        party_text = base::base64url_encode(party);
    }
    // A valid join by the confirmed owner. Tests change one field and then call value(), so a
    // refusal can be laid to that field. It points at this world's signers and must not outlive
    // the world.
    testing::Join join() {
        testing::Join j;
        j.device_id = kPc;
        j.party_id = party;
        j.leader = &leader;
        j.by = &owner;
        return j;
    }
};

TEST(AgentAdmissionDispatch, APartyJoinIsAnsweredOkOnceItsWriteLandsOrRefusedAtOnce) {
    PartyWorld w;
    // An empty return means no answer yet: the join was taken and its answer follows the write. A
    // returned PartyAck is a refusal given on the spot.
    EXPECT_FALSE(w.seat.party_join(w.join().value()));
    EXPECT_TRUE(w.seat.take_party_acks().empty());
    w.disk.land(w.seat);
    EXPECT_EQ(w.seat.take_party_acks(), (std::vector<agent::PartyAck>{{w.party_text, PartyOp::Join, PartyResult::Ok}}));
    const auto parties = w.disk.disk.on_disk().notes.parties;
    ASSERT_EQ(parties.size(), 1u);
    EXPECT_EQ(parties[0].leader.key.key_id, w.leader.key().key_id);

    // Refusals answer at once and write nothing.
    testing::Join by_guest = w.join();
    by_guest.by = &w.guest;
    EXPECT_EQ(w.seat.party_join(by_guest.value()),
              (agent::PartyAck{w.party_text, PartyOp::Join, PartyResult::Signer}));
    testing::Join elsewhere = w.join();
    elsewhere.device_id = "another-pc";
    EXPECT_EQ(w.seat.party_join(elsewhere.value())->result, PartyResult::Device);
    // Neither refused join left an operation running or waiting.
    EXPECT_FALSE(w.t.in_flight);
    EXPECT_TRUE(w.t.queue.empty());

    // No readable party id: nothing to answer.
    Object no_id;
    no_id.emplace_back("party", Value("Friends"));
    for (const Value& bad : {Value(std::move(no_id)), Value("text"), Value()}) {
        // The return is empty here as well, though nothing was taken. The check after the loop
        // tells the two cases apart, as no answer turns up.
        EXPECT_FALSE(w.seat.party_join(bad));
    }
    EXPECT_TRUE(w.seat.take_party_acks().empty());
}

// A leave needs just the party's id as text, with no signed statement, unlike a join.
TEST(AgentAdmissionDispatch, APartyLeaveGoesOnTheServersWordAndItsOkFollowsTheWrite) {
    PartyWorld w;
    ASSERT_FALSE(w.seat.party_join(w.join().value()));
    w.disk.land(w.seat);
    (void)w.seat.take_party_acks();

    EXPECT_FALSE(w.seat.party_leave(w.party_text));
    w.disk.land(w.seat);
    EXPECT_EQ(w.seat.take_party_acks(),
              (std::vector<agent::PartyAck>{{w.party_text, PartyOp::Leave, PartyResult::Ok}}));
    EXPECT_TRUE(w.disk.disk.on_disk().notes.parties.empty());
    // A party the PC is not in: nothing changes, and ok follows all the same.
    EXPECT_FALSE(w.seat.party_leave(w.party_text));
    w.disk.land(w.seat);
    // The leave of an absent party still yields one answer, so a repeated leave is not left
    // hanging.
    EXPECT_EQ(w.seat.take_party_acks().size(), 1u);

    // An id that cannot be read gives nothing to address an answer to, so the return is empty.
    EXPECT_FALSE(w.seat.party_leave("not an id"));
    w.t.store = nullptr;
    // With no store there is no write to wait for, so the answer comes at once.
    EXPECT_EQ(w.seat.party_leave(w.party_text), (agent::PartyAck{w.party_text, PartyOp::Leave, PartyResult::Damaged}));
}

}  // namespace dispatch_seat_tests
}  // namespace halvern::core::admission
