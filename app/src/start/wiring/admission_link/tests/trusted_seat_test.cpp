// The seat's binding-list and trusted-devices dialog operations as the
// orchestrator calls them, on a store holding real keys.
#include <gtest/gtest.h>

#include "app/src/start/wiring/admission_link/agent_admission.hpp"
#include "app/src/start/wiring/admission_link/tests/seat_store.hpp"
#include "core/admission/admission/tests/recording_neighbours.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::admission {
namespace trusted_seat_tests {

using agent::TrustedAsk;
using agent::TrustedRefusal;
using Code = vk::StoreRefusal::Code;

constexpr std::int64_t kNow = 10'000'000'000;

// The list is built by hand to hold a key tree: person 8's key hangs on the owner's key, while
// person 9's stands apart. The tests use this to tell a tree's removal from a single key's. seat
// comes last, as it refers to a, t and n.
struct World {
    Admission a;
    testing::SeatStore disk;
    trusted::TrustedState t;
    testing::RecordingNeighbours n;
    vk::ViewerKey owner = vk::testing::fresh_key();     // person 7's, confirmed
    vk::ViewerKey endorsed = vk::testing::fresh_key();  // person 8's guest key, endorsed by the owner key
    vk::ViewerKey other = vk::testing::fresh_key();     // person 9's guest key
    AgentAdmission seat{a, t, n, [] { return kNow; }, [] { return std::uint64_t{10}; }};

    World() {
        vk::KeyList list;
        list.trusted_devices_mode = true;
        list.keys.push_back(vk::testing::listed(owner, 7));
        // The source names the owner key as the endorser. That link is what makes removing the
        // owner key take this one along.
        auto e = vk::testing::listed(endorsed, 8, vk::source::Endorse{owner.key_id, vk::testing::ground(1)});
        // listed gives an owner's key, so the role has to be set by hand here and for person 9.
        e.role = vk::Role::Guest;
        list.keys.push_back(e);
        // The same id as in the key's source: an endorsement already used to list a key counts as
        // spent.
        list.spent.endorse_ids.insert(vk::testing::ground(1));
        auto o = vk::testing::listed(other, 9);
        o.role = vk::Role::Guest;
        list.keys.push_back(o);
        // Person 8 is left out on purpose, so the list knows a key whose person is not among the
        // bindings.
        list.notes.last_bindings = std::vector<vk::KnownBinding>{{7, vk::Role::Owner}, {9, vk::Role::Guest}};
        // Person 9 tried with a second key that is not listed, a little before kNow.
        list.notes.attempts.push_back(vk::testing::attempt_of(9, vk::testing::fresh_key(), kNow - 1000));
        disk.open(list, t, kNow);
    }
    // A reference into the loaded list, valid while an attempt is there. Copy the key id out
    // before dropping the attempt.
    const vk::Attempt& attempt() { return disk.disk.store.loaded()->notes.attempts.front(); }
    // The operation in flight, then those queued behind it.
    std::vector<std::string> queued() {
        std::vector<std::string> names;
        // The running operation has already left the queue, so it has to be added in front to show
        // the full order.
        if (t.in_flight && t.in_flight->op) names.push_back(trusted::op_name(t.in_flight->op->op));
        for (const auto& q : t.queue) names.push_back(trusted::op_name(q.op));
        return names;
    }
    // Needs at least one operation, in flight or queued: front on an empty queue is undefined.
    const trusted::QueuedOp& first() { return t.in_flight ? *t.in_flight->op : t.queue.front(); }
};

// Removal goes in two steps. remove_key_at_pc denies the keys in memory at once and remembers
// them, and enqueue_op then queues the write that carries them.
TEST(AgentAdmissionTrusted, RemovingAKeyAtThePcDeniesItsTreeAndQueuesOneRemoval) {
    World w;
    // An empty return means no refusal. The keys are already denied here, before any file has been
    // written.
    EXPECT_FALSE(w.seat.remove_key_at_pc(w.owner.key_id));
    EXPECT_TRUE(vk::is_denied(w.disk.disk.store, w.owner.key_id));
    EXPECT_TRUE(vk::is_denied(w.disk.disk.store, w.endorsed.key_id));
    EXPECT_FALSE(vk::is_denied(w.disk.disk.store, w.other.key_id));
    auto [tx, rx] = base::rt::oneshot<agent::TrustedAnswer>();
    w.seat.enqueue_op("remove", TrustedAsk{TrustedAsk::Remove{w.owner.key_id}}, std::move(tx));
    EXPECT_EQ(w.queued(), (std::vector<std::string>{"remove_tree"}));
    // The removed key comes first, then the one it endorsed.
    EXPECT_EQ(w.first().keys, (std::vector<vk::KeyId>{w.owner.key_id, w.endorsed.key_id}));
    EXPECT_TRUE(w.first().waiter.has_value());
    // A key in neither list is the store's refusal, and nothing is denied.
    const vk::KeyId stranger = vk::testing::fresh_key().key_id;
    const auto refused = w.seat.remove_key_at_pc(stranger);
    ASSERT_TRUE(refused);
    // The stranger's refusal comes from the store and leaves the removal in flight as it was.
    EXPECT_EQ(refused->code, Code::NotFound);
    EXPECT_TRUE(w.seat.trusted_queue().in_flight);
    // The write lands and the window hears the count.
    w.disk.land(w.seat);
    // The answer is sent when the write's report is handled, and the 2 counts the owner key and
    // the endorsed one.
    EXPECT_EQ(rx.try_recv().value(), agent::TrustedAnswer{2u});
    EXPECT_EQ(w.disk.disk.on_disk().tombstones.size(), 2u);
}

TEST(AgentAdmissionTrusted, RemovingAPersonCarriesTheirKeysIntoTheQueuedOperation) {
    World w;
    // The outer optional is empty when there is no list to work on. The inner bool says whether
    // the person was known and anything changed.
    const auto removed = w.seat.remove_person_at_pc(9);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_TRUE(vk::is_denied(w.disk.disk.store, w.other.key_id));
    // The one attempt was person 9's, and it goes along with their keys.
    EXPECT_TRUE(w.disk.disk.store.loaded()->notes.attempts.empty());
    auto [tx, rx] = base::rt::oneshot<agent::TrustedAnswer>();
    w.seat.enqueue_op("remove_person", TrustedAsk{TrustedAsk::RemovePerson{9}}, std::move(tx));
    EXPECT_EQ(w.queued(), (std::vector<std::string>{"remove_person"}));
    EXPECT_EQ(w.first().keys, (std::vector<vk::KeyId>{w.other.key_id}));
    // Nobody the list knows: nothing changed.
    const auto nobody = w.seat.remove_person_at_pc(42);
    ASSERT_TRUE(nobody);
    EXPECT_FALSE(*nobody);
    // A later request that denies nothing carries no earlier keys.
    auto [tx2, rx2] = base::rt::oneshot<agent::TrustedAnswer>();
    // The person's removal has not landed, so this operation waits behind it and is found at the
    // back of the queue.
    w.seat.enqueue_op("mode_off", TrustedAsk{TrustedAsk::SetMode{false, std::nullopt}}, std::move(tx2));
    ASSERT_FALSE(w.t.queue.empty());
    // The remembered keys went with the first operation. If they stayed, a change of mode would
    // carry keys that have nothing to do with it.
    EXPECT_TRUE(w.t.queue.back().keys.empty());
}

// Who removed a guest is what their keys' removal records keep: the
// owner's «Отвязать» at the PC, or the server's `binding_removed` (also for
// a person its bindings no longer named).
TEST(AgentAdmissionTrusted, AnUnboundGuestsKeysLeaveWithTheRemovalsOrigin) {
    struct Row {
        const char* what;
        std::optional<agent::Role> role;
        agent::UnbindBy by;
        const char* op;
        bool server_origin;
    };
    // The last row passes no role and still removes the key: the server's word reaches listed keys
    // even when the bindings no longer name their person.
    const Row rows[] = {
        {"unbound at the PC", agent::Role::Guest, agent::UnbindBy::Pc, "remove_person", false},
        {"removed by the server", agent::Role::Guest, agent::UnbindBy::Server, "server_removes_guest", true},
        {"removed by the server, not among the bindings", std::nullopt, agent::UnbindBy::Server,
         "server_removes_guest", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        World w;
        // Unlike the dialog's removals, this call both denies the keys and queues the write, with
        // no enqueue_op after it.
        ASSERT_TRUE(w.seat.person_unbound(9, r.role, r.by, 0));
        EXPECT_TRUE(vk::is_denied(w.disk.disk.store, w.other.key_id));
        EXPECT_EQ(w.queued(), (std::vector<std::string>{r.op}));
        w.disk.land(w.seat);
        const auto tombstones = w.disk.disk.on_disk().tombstones;
        ASSERT_EQ(tombstones.size(), 1u);
        EXPECT_EQ(tombstones[0].key.key_id, w.other.key_id);
        // Each record has to hold the expected origin and not the other one, hence the pair of
        // checks.
        EXPECT_EQ(std::holds_alternative<vk::origin::Server>(tombstones[0].origin), r.server_origin);
        EXPECT_EQ(std::holds_alternative<vk::origin::Pc>(tombstones[0].origin), !r.server_origin);
    }
    // A person the PC never saw, removed by the server: nothing is touched.
    World w;
    EXPECT_FALSE(w.seat.person_unbound(42, std::nullopt, agent::UnbindBy::Server, 0));
    EXPECT_TRUE(w.queued().empty());
}

TEST(AgentAdmissionTrusted, ThePeopleAndGuardsAsTheDialogAsks) {
    World w;
    EXPECT_TRUE(w.seat.keeps_trusted_list());
    EXPECT_EQ(w.seat.person_keys(7).value().owner_key_works, true);
    EXPECT_EQ(w.seat.person_keys(9).value().owner_keys, false);
    EXPECT_TRUE(w.seat.stored_list_owner(7));
    EXPECT_FALSE(w.seat.stored_list_owner(9));
    EXPECT_FALSE(w.seat.check_owner_device("mode_on"));
    EXPECT_FALSE(w.seat.refuse_session_window(w.t.epoch, "confirm"));
    // The window was opened under another epoch, so its confirmation no longer counts.
    EXPECT_EQ(w.seat.refuse_session_window(w.t.epoch + 1, "confirm"), TrustedRefusal::Session);
    w.seat.sessions_changed(1);
    EXPECT_EQ(w.seat.unsigned_sessions(), 1u);
    // The epoch matches this time, but one live unsigned session is enough to refuse.
    EXPECT_EQ(w.seat.refuse_session_window(w.t.epoch, "confirm"), TrustedRefusal::Session);
    // The allow checks: the role the press names, then the second step.
    const vk::KeyId tried = w.attempt().key.key_id;
    // Person 9 is a guest, so a press that names Owner is turned down before the second step comes
    // into question.
    EXPECT_EQ(w.seat.allow_attempt(9, tried, false, agent::Role::Owner, false), TrustedRefusal::Role);
    EXPECT_FALSE(w.seat.allow_attempt(9, tried, false, agent::Role::Guest, false));
    // With the third argument true the Owner press passes the role check, and the missing second
    // step is what stops it.
    EXPECT_EQ(w.seat.allow_attempt(9, tried, true, agent::Role::Owner, false), TrustedRefusal::SecondStep);
    // This key is already in the list, so there is no attempt left to allow.
    EXPECT_EQ(w.seat.allow_attempt(9, w.other.key_id, false, agent::Role::Guest, false), TrustedRefusal::Added);
    // «Скрыть»: dropped once, then not found.
    EXPECT_EQ(w.seat.drop_attempt(9, tried), agent::Admission::AttemptDrop::Dropped);
    EXPECT_EQ(w.seat.drop_attempt(9, tried), agent::Admission::AttemptDrop::NotFound);
    // The store can be asked, hence a value to dereference, and the false inside says there was no
    // such party to leave.
    EXPECT_FALSE(*w.seat.store_leave_party("no-such-party", "test"));
}

// A damaged list and a missing store are different states, and some operations answer them
// differently.
TEST(AgentAdmissionTrusted, WithoutAListTheDialogIsRefused) {
    World w;
    w.disk.disk.store.list = vk::Damage{};
    EXPECT_EQ(w.seat.person_keys(7).error().code, Code::Damaged);
    EXPECT_FALSE(w.seat.remove_person_at_pc(7));
    EXPECT_EQ(w.seat.drop_attempt(9, w.other.key_id), agent::Admission::AttemptDrop::NotOpen);
    EXPECT_FALSE(w.seat.check_owner_device("mode_on"));  // a damaged list is not judged
    w.t.store = nullptr;
    EXPECT_FALSE(w.seat.keeps_trusted_list());
    // With no store at all the owner check refuses, where the damaged list above let it through.
    EXPECT_EQ(w.seat.check_owner_device("mode_on"), TrustedRefusal::Refused);
    EXPECT_EQ(w.seat.allow_attempt(9, w.other.key_id, false, agent::Role::Guest, false), TrustedRefusal::Refused);
}

// bound_owners follows each change of bindings, while current_list starts with agent_ready, is
// replaced by later changes and ends with the link.
TEST(AgentAdmissionTrusted, TheConnectionsBindingListLivesFromAgentReadyToTheLinksEnd) {
    World w;
    // The neighbour's bindings and the map passed to the seat tell the same story in two forms, so
    // both are changed together. In the map true marks a guest.
    w.n.bindings = {{7, vk::Role::Owner}, {9, vk::Role::Guest}};
    w.seat.bindings_changed("binding_added", {{7, false}, {9, true}});
    EXPECT_FALSE(w.t.current_list);  // no agent_ready on this connection yet
    EXPECT_EQ(w.t.bound_owners, (std::set<std::int64_t>{7}));
    w.seat.bindings_changed("agent_ready", {{7, false}, {9, true}});
    EXPECT_EQ(w.t.current_list, (std::map<std::int64_t, bool>{{7, false}, {9, true}}));
    w.n.bindings = {{7, vk::Role::Owner}};
    w.seat.bindings_changed("binding_removed", {{7, false}});
    EXPECT_EQ(w.t.current_list, (std::map<std::int64_t, bool>{{7, false}}));
    // The end of the connection leaves no list at all, which differs from an empty one: an empty
    // list would say that nobody is bound.
    w.seat.forget_binding_list();
    EXPECT_FALSE(w.t.current_list);
}

TEST(AgentAdmissionTrusted, TheFirstUseSnapshotIsStagedUnderTheNextTicket) {
    World w;
    // The counter holds the last ticket given out and is raised before use, so with 4 here the
    // snapshot goes under 5.
    w.a.next_ticket = 4;
    // Stages and queues in one call, so no queue_admission_change follows. Person 7 has a name and
    // no username, person 9 the reverse, to show that either may be missing.
    w.seat.queue_first_use_snapshot({{7, "Ann", std::nullopt, agent::Role::Owner}, {9, std::nullopt, "bo", agent::Role::Guest}});
    EXPECT_EQ(w.queued(), (std::vector<std::string>{"admit_snapshot"}));
    ASSERT_TRUE(w.t.admissions.contains(5));
    const auto& snap = std::get<vk::admission_change::Snapshot>(w.t.admissions.at(5));
    ASSERT_EQ(snap.people.size(), 2u);
    EXPECT_EQ(snap.people[1].person.username, "bo");
    EXPECT_EQ(snap.people[1].role, vk::Role::Guest);
}

}  // namespace trusted_seat_tests
}  // namespace halvern::core::admission
