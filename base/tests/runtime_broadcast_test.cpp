/*
 * Sends items to several receivers that each read at their own pace, and checks what a receiver
 * sees when it subscribes late, falls behind, waits with a deadline or outlives the senders. Items
 * are kept up to a fixed capacity; a receiver that is too slow loses the oldest and is told how
 * many before it goes on with the rest. The channel closes when the last copy of the Broadcast is
 * gone.
 */
#include "base/runtime/broadcast.hpp"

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

TEST(Broadcast, EveryReceiverGetsWhatWasSentAfterItSubscribed) {
    Broadcast<std::string> events(8);
    // send returns how many receivers the item is for; with none it is dropped, and `a` never sees
    // it.
    EXPECT_EQ(events.send("nobody hears this"), 0u);
    auto a = events.subscribe();
    EXPECT_EQ(events.send("one"), 1u);
    auto b = events.subscribe();
    EXPECT_EQ(events.send("two"), 2u);
    EXPECT_EQ(a.try_recv(), "one");
    EXPECT_EQ(a.try_recv(), "two");
    EXPECT_EQ(b.try_recv(), "two");
    EXPECT_EQ(b.try_recv().error().why, RecvError::empty);
}

TEST(Broadcast, ALaggingReceiverIsToldHowManyItLostThenGoesOn) {
    struct Case {
        int sent;
        std::uint64_t lost;
        int first_kept;
    };
    // With room for 4, sending 12 pushes out items 0 to 7: 8 are lost and the first one kept is 8.
    // Sending exactly 4 loses nothing.
    for (Case c : {Case{4, 0, 0}, Case{5, 1, 1}, Case{12, 8, 8}}) {
        SCOPED_TRACE(c.sent);
        Broadcast<int> b(4);
        auto slow = b.subscribe();
        auto fast = b.subscribe();
        for (int i = 0; i < c.sent; ++i) {
            b.send(i);
            EXPECT_EQ(fast.try_recv(), i);
        }
        // The length counts lost items too: after 12 sends it is 12, though only 4 can still be
        // read.
        EXPECT_EQ(slow.len(), static_cast<std::uint64_t>(c.sent));
        if (c.lost > 0) {
            EXPECT_EQ(slow.try_recv().error(), (BroadcastRecvError{RecvError::lagged, c.lost}));
        }
        for (int i = c.first_kept; i < c.sent; ++i) EXPECT_EQ(slow.try_recv(), i);
        EXPECT_EQ(slow.try_recv().error().why, RecvError::empty);
    }
}

TEST(Broadcast, ClosedOnceTheLastSenderGoesAndTheKeptItemsAreTaken) {
    auto b = std::make_unique<Broadcast<int>>(4);
    auto rx = b->subscribe();
    // Copying a Broadcast makes another sender on the same channel.
    auto second_sender = *b;
    b->send(1);
    b.reset();
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv().error().why, RecvError::empty);  // a sender is still there
    second_sender.send(2);
    { auto gone = std::move(second_sender); }
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv().error().why, RecvError::closed);
}

// A lag is not the end: its count is added and the loop goes on. `got` and `lost` must outlive the
// task.
Awaitable<void> listen(BroadcastReceiver<int> rx, std::vector<int>* got, std::uint64_t* lost) {
    for (;;) {
        auto r = co_await rx.recv();
        if (r) {
            got->push_back(*r);
        } else if (r.error().why == RecvError::lagged) {
            *lost += r.error().lost;
        } else {
            co_return;
        }
    }
}

TEST(Broadcast, ATaskWakesForEachSendAndCountsWhatItLost) {
    ManualRuntime sim;
    auto b = std::make_unique<Broadcast<int>>(2);
    std::vector<int> got;
    std::uint64_t lost = 0;
    sim.spawn("listener", listen(b->subscribe(), &got, &lost));
    sim.run_until_idle();
    b->send(1);
    sim.run_until_idle();
    for (int i = 2; i <= 6; ++i) b->send(i);  // the listener does not run: 2, 3, 4 are pushed out
    sim.run_until_idle();
    b.reset();
    sim.run_until_idle();
    EXPECT_EQ(got, (std::vector<int>{1, 5, 6}));
    EXPECT_EQ(lost, 3u);
}

TEST(Broadcast, RecvWithADeadlineOnTheManualClock) {
    ManualClock clock;
    ManualTimers timers(clock);
    Broadcast<int> b(2);
    auto rx = b.subscribe();
    std::expected<int, BroadcastRecvError> got = 0;
    std::thread waiter([&] { got = rx.blocking_recv(timers.after(10ms)); });
    // The waiter works out its deadline on its own thread. If the clock moved before that, the
    // deadline would lie at 20 ms, the advance would not reach it and the join would hang.
    ASSERT_TRUE(timers.wait_armed(1));
    timers.advance(10ms);
    waiter.join();
    EXPECT_EQ(got.error().why, RecvError::timed_out);
}

}  // namespace
}  // namespace halvern::base::rt
