/*
 * Checks how pending operations are ordered, parked and answered, and how the window token follows
 * the number of live sessions. The fixture replaces the state's two callbacks, collecting
 * publications as text and counting requests to run the queue, so a test sees both what a call
 * changed and whom it told. The binding rule and admissions feed the same queue as direct calls
 * do. Times are passed in by hand, so no test waits for a real clock.
 */
#include "core/admission/trusted/state.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log/capture_sink.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::trusted {
// This file's helpers, apart from the like-named ones of the module's other tests.
namespace state_tests {
namespace {

constexpr std::int64_t kNow = 10'000'000'000;

// With `added_at` left at 0 the key is far past the 600,000 ms grace at `kNow`, so the binding
// rule may deny it at once.
vk::ListedKey guest_of(std::int64_t user, std::int64_t added_at = 0) {
    vk::ListedKey k = vk::testing::listed(vk::testing::fresh_key(), user);
    k.role = vk::Role::Guest;
    k.added_at = added_at;
    return k;
}

// The state points at this object's `store` and both callbacks capture `this`, so a World must
// stay where it was built; a copy or move would leave them aimed at the old object.
struct World {
    vk::ViewerKeyStore store = vk::build_store("x", "y");
    TrustedState state;
    std::vector<std::string> published;
    int runs = 0;

    explicit World(vk::KeyList list = {}) {
        vk::ListProbe p;
        p.outcome = vk::ListProbe::Healthy{std::move(list)};
        vk::open_store(store, std::move(p));
        state.store = &store;
        state.publish = [this](std::string_view reason, std::string_view session) {
            published.push_back(session.empty() ? std::string(reason) : fmt::format("{} {}", reason, session));
        };
        state.run = [this] { ++runs; };
    }
};

std::vector<std::string> names(const TrustedState& s) {
    std::vector<std::string> out;
    for (const QueuedOp& q : s.queue) out.push_back(op_name(q.op));
    return out;
}

// Removals and party statements stand ahead of the rest, and arrival order holds inside both
// groups: confirm, guest removal, rule, join go in, and guest removal, join, confirm, rule come
// out.
TEST(TrustedQueue, RemovalsAndPartyStatementsGoAhead) {
    World w;
    enqueue_op(w.state, QueuedOp{std::nullopt, {}, op::Confirm{}, 0});
    enqueue_op(w.state, QueuedOp{std::nullopt, {}, op::RemoveGuest{5, true}, 0});
    enqueue_op(w.state, QueuedOp{std::nullopt, {}, op::WriteMemory{"rule"}, 0});
    enqueue_op(w.state, QueuedOp{std::nullopt, {}, op::Party{"p", false}, 0});
    EXPECT_EQ(names(w.state), (std::vector<std::string>{"server_removes_guest", "join", "confirm", "rule"}));
    // A requeued operation goes to the front of its own group, not of the whole queue: `mode_on`
    // lands before `confirm` but behind `join`, while `remove_key` belongs to the first group and
    // becomes the head.
    requeue_front(w.state, QueuedOp{std::nullopt, {}, op::SetMode{true, 1}, 1});
    requeue_front(w.state, QueuedOp{std::nullopt, {}, op::RemoveKey{}, 1});
    EXPECT_EQ(names(w.state),
              (std::vector<std::string>{"remove_key", "server_removes_guest", "join", "mode_on", "confirm", "rule"}));
    w.state.parked.push_back(QueuedOp{std::nullopt, {}, op::RemoveGuest{5, false}, 0});
    // The cursor carries the walk from call to call, through `queue` first and `parked` after it.
    // User 5 has one removal in each, so the third call finds nothing.
    std::size_t cursor = 0;
    EXPECT_EQ(next_queued_guest_removal(w.state, cursor, 5), &w.state.queue[1]);
    EXPECT_EQ(next_queued_guest_removal(w.state, cursor, 5), &w.state.parked[0]);
    EXPECT_EQ(next_queued_guest_removal(w.state, cursor, 5), nullptr);
}

// The first answer uses up the sender, so the later refusal cannot replace the value 2; it ends in
// the log line for an operation nobody waits on.
TEST(TrustedQueue, AWaiterIsAnsweredOnce) {
    auto [tx, rx] = base::rt::oneshot<TrustedAnswer>();
    QueuedOp q{std::move(tx), {}, op::Confirm{}, 0};
    log::ScopedCapture capture;
    answer_op(q, TrustedAnswer{2u});
    answer_op(q, std::unexpected(TrustedRefusal::Busy));
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, TrustedAnswer{2u});
    EXPECT_EQ(capture->count("trusted devices: answered"), 1u);
    EXPECT_EQ(capture->count("trusted devices: done (nobody waits for the answer)"), 1u);
}

// The token goes 1, 2, 3 as the count goes 0, 2, 0. A token taken before sessions came and went is
// therefore stale even though the count is back at 0, and a repeated count moves and publishes
// nothing.
TEST(TrustedWindow, TheTokenMovesWithTheSessions) {
    World w;
    sessions_changed(w.state, 0);
    EXPECT_EQ(w.state.epoch, 1u);
    EXPECT_FALSE(refuse_session_window(w.state, 1, "confirm"));
    EXPECT_EQ(refuse_session_window(w.state, std::nullopt, "mode_on"), TrustedRefusal::Session);
    sessions_changed(w.state, 2);
    EXPECT_EQ(w.state.epoch, 2u);
    // Token 2 is the current one here, yet it is refused while two sessions are live: a matching
    // token alone is not enough.
    EXPECT_EQ(refuse_session_window(w.state, 2, "confirm"), TrustedRefusal::Session);
    sessions_changed(w.state, 0);
    EXPECT_EQ(refuse_session_window(w.state, 2, "confirm"), TrustedRefusal::Session);
    EXPECT_FALSE(refuse_session_window(w.state, 3, "confirm"));
    EXPECT_EQ(w.published, (std::vector<std::string>{"sessions changed", "sessions changed"}));
    // A session's request and end name it, in the line and the view's: a
    // request the PC never admits keeps them with its own lines.
    log::ScopedCapture capture;
    session_began(w.state, "pending", "r");
    sessions_changed(w.state, 0, "r");
    EXPECT_EQ(w.published, (std::vector<std::string>{"sessions changed", "sessions changed", "a session began r",
                                                     "sessions changed r"}));
    auto moved = capture->find(log::Level::Debug,
                               "trusted devices: the sessions counting against the window changed; the window token "
                               "moves on");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].field_text("session"), "r");
    // `live` stays at its maximum; the token wraps.
    w.state.live = UINT64_MAX;
    w.state.epoch = UINT64_MAX;
    session_began(w.state, "pending", "s1");
    EXPECT_EQ(w.state.live, UINT64_MAX);
    EXPECT_EQ(w.state.epoch, 0u);
}

// An owner is known by an undenied owner key (7) or by a binding alone (9). Denying the key takes
// 7 away, and a damaged list takes away even the bound 9.
TEST(TrustedWindow, OwnerOnThePc) {
    vk::KeyList list;
    list.keys.push_back(vk::testing::listed(vk::testing::fresh_key(), 7));
    list.keys.push_back(guest_of(8));
    World w(list);
    w.state.bound_owners = {9};
    EXPECT_TRUE(owner_on_pc(w.state, 7));
    EXPECT_FALSE(owner_on_pc(w.state, 8));
    EXPECT_TRUE(owner_on_pc(w.state, 9));
    vk::deny_now(w.store, {list.keys[0].key.key_id});
    EXPECT_FALSE(owner_on_pc(w.state, 7));
    w.store.list = vk::Damage{};
    EXPECT_FALSE(owner_on_pc(w.state, 9));
}

TEST(BindingRule, OneWriteOfMemoryHoldsEveryDeniedKeyOnce) {
    vk::KeyList list;
    list.keys.push_back(vk::testing::listed(vk::testing::fresh_key(), 1));
    list.keys.push_back(guest_of(2));
    list.keys.push_back(guest_of(3, kNow - 599'999));  // in its grace
    World w(list);
    log::ScopedCapture capture;
    run_binding_rule(w.state, "agent_ready", kNow);
    EXPECT_EQ(capture->count("trusted devices: the binding list's rule not run (no list here, or no current binding "
                             "list: no agent_ready on this connection yet, or the link is down)"),
              1u);
    EXPECT_TRUE(w.state.queue.empty());

    // User 2 is missing from this list with the grace over, so that key is denied now. User 3 is
    // missing too but 1 ms short of 600,000, so `due_at` becomes `kNow + 1`.
    w.state.current_list = std::map<std::int64_t, bool>{{1, false}};
    run_binding_rule(w.state, "agent_ready", kNow);
    ASSERT_EQ(w.state.queue.size(), 1u);
    EXPECT_EQ(w.state.queue[0].keys, std::vector<vk::KeyId>{list.keys[1].key.key_id});
    EXPECT_EQ(w.state.taken, (std::set<std::int64_t>{2}));
    EXPECT_TRUE(w.state.keys_denied);
    EXPECT_EQ(w.state.due_at, kNow - 599'999 + 600'000);
    EXPECT_EQ(w.runs, 1);
    // The grace ends on the tick: the second denial joins the waiting write.
    trusted_tick(w.state, 0, *w.state.due_at - 1);
    EXPECT_EQ(w.state.queue[0].keys.size(), 1u);
    // The first write is still waiting, so the new denial is added to its keys instead of queueing
    // a second operation, and no further run is asked for.
    trusted_tick(w.state, 0, *w.state.due_at);
    ASSERT_EQ(w.state.queue.size(), 1u);
    EXPECT_EQ(w.state.queue[0].keys, (std::vector<vk::KeyId>{list.keys[1].key.key_id, list.keys[2].key.key_id}));
    EXPECT_FALSE(w.state.due_at);
    EXPECT_EQ(w.runs, 1);
    EXPECT_EQ(w.published, (std::vector<std::string>{"the rule", "the rule"}));

    forget_binding_list(w.state);
    forget_binding_list(w.state);
    EXPECT_EQ(capture->count("trusted devices: this connection's binding list forgotten (the rule waits for the next "
                             "agent_ready)"),
              1u);
}

TEST(TrustedTick, ParkedRemovalsOnceAMinute) {
    World w;
    w.state.parked.push_back(QueuedOp{std::nullopt, {}, op::RemoveTree{}, 0});
    enqueue_op(w.state, QueuedOp{std::nullopt, {}, op::Confirm{}, 0});
    trusted_tick(w.state, 1'000, kNow);
    EXPECT_EQ(names(w.state), (std::vector<std::string>{"remove_tree", "confirm"}));
    EXPECT_TRUE(w.state.parked.empty());
    EXPECT_EQ(w.runs, 1);
    // Parked after the retry at 1,000, this removal stays put one millisecond before
    // `kParkedRetryMs` has passed and moves exactly at that mark. `kNow` stands still, so the
    // retry is timed by the second argument.
    w.state.parked.push_back(QueuedOp{std::nullopt, {}, op::RemoveTree{}, 0});
    trusted_tick(w.state, 1'000 + kParkedRetryMs - 1, kNow);
    EXPECT_EQ(w.state.parked.size(), 1u);
    trusted_tick(w.state, 1'000 + kParkedRetryMs, kNow);
    EXPECT_TRUE(w.state.parked.empty());
    EXPECT_EQ(w.runs, 2);
}

// Both changes carry ticket 4, so Touch replaces Notes in `admissions` while both operations stay
// queued. With a damaged list ticket 5 gets its refusal in `ended_admissions` straight away and
// the queue keeps its two entries.
TEST(AdmissionChanges, QueuedByTicketOrAnsweredDamaged) {
    World w;
    queue_admission_change(w.state, 4, vk::admission_change::Notes{});
    queue_admission_change(w.state, 4, vk::admission_change::Touch{});
    EXPECT_EQ(w.state.admissions.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<vk::admission_change::Touch>(w.state.admissions.at(4)));
    EXPECT_EQ(names(w.state), (std::vector<std::string>{"admit_notes", "admit_touch"}));
    w.store.list = vk::Damage{};
    queue_admission_change(w.state, 5, vk::admission_change::Notes{});
    ASSERT_EQ(w.state.ended_admissions.size(), 1u);
    EXPECT_EQ(w.state.ended_admissions[0].ticket, 5u);
    EXPECT_EQ(w.state.ended_admissions[0].refusal->code, vk::StoreRefusal::Code::Damaged);
    EXPECT_EQ(w.state.queue.size(), 2u);
}

}  // namespace
}  // namespace state_tests
}  // namespace halvern::core::trusted
