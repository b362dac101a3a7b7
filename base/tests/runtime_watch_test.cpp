/*
 * Checks how a watched value reaches its receivers: each change raises a version, and a receiver
 * waits until there is one it has not seen. Values are not queued, so a slow receiver gets the
 * latest and may miss those between. Tasks on a manual runtime make the interleaving exact, while
 * the thread cases must hold for whatever order the system picks.
 */
#include "base/runtime/watch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/async.hpp"
#include "base/runtime/manual_runtime.hpp"

namespace halvern::base::rt {
namespace {

using namespace std::chrono_literals;

// Waiting consumes the change, so each pass records a value once. The receiver lives in the
// coroutine's frame, but `seen` and `closed` are borrowed and must outlive the task.
Awaitable<void> follow(WatchReceiver<int> rx, std::vector<int>* seen, bool* closed) {
    for (;;) {
        auto r = co_await rx.changed();
        if (!r) {
            *closed = r.error() == RecvError::closed;
            co_return;
        }
        seen->push_back(rx.get());
    }
}

TEST(Watch, ReceiversSeeTheLatestValueAndItsVersion) {
    Watch<std::string> w("idle");
    auto rx = w.subscribe();
    EXPECT_EQ(rx.get(), "idle");
    EXPECT_EQ(rx.version(), 0u);
    EXPECT_FALSE(rx.has_changed());
    w.send("connecting");
    w.send("online");
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.version(), 2u);
    EXPECT_EQ(rx.borrow([](const std::string& s) { return s.size(); }), 6u);
    EXPECT_EQ(rx.get_and_mark_seen(), "online");
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(w.receiver_count(), 1u);
    auto copy = rx;
    EXPECT_EQ(w.receiver_count(), 2u);
}

TEST(Watch, ChangedWakesEveryWaitingTaskOncePerBurst) {
    ManualRuntime sim;
    Watch<int> w(0);
    std::vector<int> a, b;
    bool a_closed = false, b_closed = false;
    sim.spawn("a", follow(w.subscribe(), &a, &a_closed));
    sim.spawn("b", follow(w.subscribe(), &b, &b_closed));
    // Parks both tasks in changed() first, so that the sends below test waking and not a change
    // found on arrival.
    sim.run_until_idle();
    w.send(1);
    w.send(2);  // before anyone runs: only the latest is seen
    sim.run_until_idle();
    w.modify([](int& v) { v += 10; });
    sim.run_until_idle();
    // A callback that returns false publishes nothing, so no third entry joins 2 and 2 + 10 = 12.
    EXPECT_FALSE(w.modify_if([](int&) { return false; }));
    sim.run_until_idle();
    EXPECT_EQ(a, (std::vector<int>{2, 12}));
    EXPECT_EQ(b, (std::vector<int>{2, 12}));
}

TEST(Watch, DroppingTheWatchClosesReceiversAfterTheirUnseenChange) {
    ManualRuntime sim;
    auto w = std::make_unique<Watch<int>>(0);
    std::vector<int> seen;
    bool closed = false;
    sim.spawn("follower", follow(w->subscribe(), &seen, &closed));
    sim.run_until_idle();
    w->send(5);
    // The follower has not run since the send. It must still read 5 with the watch gone, and only
    // its next wait reports the close.
    w.reset();
    sim.run_until_idle();
    EXPECT_EQ(seen, std::vector<int>{5});
    EXPECT_TRUE(closed);
}

TEST(Watch, ChangedWithADeadlineOnTheManualClock) {
    ManualRuntime sim;
    Watch<int> w(0);
    auto rx = w.subscribe();
    std::optional<std::expected<void, RecvError>> out;
    // The lambda captures nothing because its closure dies with this statement while the coroutine
    // runs on; what it needs comes as parameters. An empty `out` means still waiting.
    sim.spawn("waiter", [](WatchReceiver<int>& r, Deadline d, std::optional<std::expected<void, RecvError>>* o)
                            -> Awaitable<void> { o->emplace(co_await r.changed(d)); }(rx, sim.timers().after(1s), &out));
    sim.advance(999ms);
    EXPECT_FALSE(out);
    sim.advance(1ms);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->error(), RecvError::timed_out);
}

TEST(Watch, AnOsThreadWaitsForAChange) {
    Watch<int> w(0);
    auto rx = w.subscribe();
    // The loop tests the value and does not count wakes: three sends may arrive as one change, or
    // all before the thread starts.
    std::thread waiter([&] {
        while (rx.get() < 3) ASSERT_TRUE(rx.blocking_changed());
    });
    for (int v = 1; v <= 3; ++v) w.send(v);
    waiter.join();
    EXPECT_EQ(rx.get(), 3);
}

TEST(Watch, BlockingChangedTimesOutOnTheManualClock) {
    ManualClock clock;
    ManualTimers timers(clock);
    Watch<int> w(0);
    auto rx = w.subscribe();
    std::expected<void, RecvError> got;
    std::thread waiter([&] { got = rx.blocking_changed(timers.after(250ms)); });
    // The thread makes its own deadline, so time may move only once it is armed; moved earlier,
    // the deadline would lie at 500 ms.
    ASSERT_TRUE(timers.wait_armed(1));
    timers.advance(250ms);
    waiter.join();
    EXPECT_EQ(got.error(), RecvError::timed_out);
}

}  // namespace
}  // namespace halvern::base::rt
