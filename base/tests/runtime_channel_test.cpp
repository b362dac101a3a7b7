/*
 * Exercises a channel from tasks on a manual runtime and from plain threads: order, room, closing
 * and deadlines. The coroutines below record each outcome in vectors or flags owned by the test,
 * which runs the tasks until idle and then reads them, so the task tests need no locks. Tests with
 * a blocked thread use manual timers instead, and wait for its deadline to be armed as the sign
 * that it is waiting. Throughout, a refused item goes back to its sender, and items queued before
 * a close can still be received.
 */
#include "base/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/runtime/async.hpp"
#include "base/runtime/manual_runtime.hpp"

namespace halvern::base::rt {
namespace {

using namespace std::chrono_literals;

// Sorts each item by its outcome and does not stop at a refusal: on a closed channel the remaining
// items all end up in `refused`. What is recorded there is the item handed back in the error, not
// the local copy.
Awaitable<void> send_each(Sender<int> tx, std::vector<int> items, std::vector<int>* sent,
                          std::vector<int>* refused) {
    for (int v : items) {
        auto r = co_await tx.send(v);
        if (r) {
            sent->push_back(v);
        } else {
            refused->push_back(r.error());
        }
    }
}

Awaitable<void> receive_all(Receiver<int> rx, std::vector<int>* got, bool* ended) {
    while (auto v = co_await rx.recv()) got->push_back(*v);
    *ended = true;
}

// Borrows the receiver so that the test can go on using the channel. An empty `out` means the wait
// has not ended; a timeout fills it with an error.
Awaitable<void> receive_once(Receiver<int>& rx, Deadline deadline, std::optional<std::expected<int, RecvError>>* out) {
    out->emplace(co_await rx.recv(deadline));
}

TEST(Channel, BoundedTrySendRefusesWhenFullAndHandsTheItemBack) {
    auto [tx, rx] = channel<std::string>(2);
    EXPECT_EQ(tx.capacity(), 2u);
    EXPECT_TRUE(tx.try_send("a"));
    EXPECT_TRUE(tx.try_send("b"));
    auto refused = tx.try_send("c");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().why, SendFailure::full);
    // The item comes back inside the error, so a caller can try again without having kept a copy.
    EXPECT_EQ(refused.error().value, "c");
    EXPECT_EQ(rx.len(), 2u);
    EXPECT_EQ(rx.try_recv(), "a");
    EXPECT_TRUE(tx.try_send("c"));
    EXPECT_EQ(rx.try_recv(), "b");
    EXPECT_EQ(rx.try_recv(), "c");
    EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
}

TEST(Channel, UnboundedNeverRefusesForRoom) {
    auto [tx, rx] = unbounded_channel<int>();
    EXPECT_EQ(tx.capacity(), std::nullopt);
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i));
    EXPECT_EQ(rx.len(), 10000u);
}

TEST(Channel, WaitingSendersAreLetInAsRoomIsMadeFirstComeFirstServed) {
    ManualRuntime sim;
    auto [tx, rx] = channel<int>(1);
    std::vector<int> sent_a, sent_b, refused;
    sim.spawn("a", send_each(tx, {1, 2}, &sent_a, &refused));
    // Runs `a` until it waits before `b` is spawned; this fixes who is first in line.
    sim.run_until_idle();
    sim.spawn("b", send_each(tx, {10}, &sent_b, &refused));
    sim.run_until_idle();
    // 1 is queued; 2 waits, then 10 waits behind it.
    EXPECT_EQ(sent_a, std::vector<int>{1});
    EXPECT_TRUE(sent_b.empty());
    EXPECT_EQ(rx.len(), 1u);

    EXPECT_EQ(rx.try_recv(), 1);  // lets 2 in
    // Taking 1 moves the waiting 2 into the queue within try_recv itself, before the sender's task
    // runs again, so the length is back at 1.
    EXPECT_EQ(rx.len(), 1u);
    EXPECT_EQ(rx.try_recv(), 2);  // lets 10 in
    EXPECT_EQ(rx.try_recv(), 10);
    // The items are through already, but the senders record them only when their tasks run.
    sim.run_until_idle();
    EXPECT_EQ(sent_a, (std::vector<int>{1, 2}));
    EXPECT_EQ(sent_b, std::vector<int>{10});
    EXPECT_TRUE(refused.empty());
}

TEST(Channel, ASendNeverResumesTheReceiverOnTheSendersThread) {
    ManualRuntime sim;
    auto [tx, rx] = channel<int>(4);
    std::vector<int> got;
    bool ended = false;
    sim.spawn("receiver", receive_all(std::move(rx), &got, &ended));
    sim.run_until_idle();
    ASSERT_TRUE(tx.try_send(7));
    EXPECT_TRUE(got.empty());  // only posted to the receiver's executor
    sim.run_until_idle();
    EXPECT_EQ(got, std::vector<int>{7});
}

// How a channel gets closed.
enum class CloseBy { sender_close, receiver_close, last_sender_dropped };

class ChannelClose : public ::testing::TestWithParam<CloseBy> {
protected:
    // The sender sits in an optional because one way of closing is to destroy it. After that way
    // `tx` is empty; after the other two it can still be used, but its sends fail.
    static void close(std::optional<Sender<int>>& tx, Receiver<int>& rx) {
        switch (GetParam()) {
            case CloseBy::sender_close: tx->close(); break;
            case CloseBy::receiver_close: rx.close(); break;
            case CloseBy::last_sender_dropped: tx.reset(); break;
        }
    }
};

TEST_P(ChannelClose, QueuedItemsAreReceivedBeforeTheEnd) {
    auto [sender, rx] = channel<int>(4);
    // The move leaves `sender` without its hold on the channel, so resetting the optional really
    // drops the last sender.
    std::optional<Sender<int>> tx(std::move(sender));
    ASSERT_TRUE(tx->try_send(1));
    ASSERT_TRUE(tx->try_send(2));
    close(tx, rx);
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
    // Only when a sender is left is there something to refuse.
    if (tx) {
        auto refused = tx->try_send(3);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().why, SendFailure::closed);
        EXPECT_EQ(refused.error().value, 3);
    }
}

TEST_P(ChannelClose, WakesTheParkedReceiver) {
    ManualRuntime sim;
    auto [sender, rx] = channel<int>(1);
    std::optional<Sender<int>> tx(std::move(sender));
    // One item first, so that the task has been through a full receive and then parks on an empty
    // queue.
    ASSERT_TRUE(tx->try_send(1));
    std::vector<int> got;
    bool ended = false;
    // With receiver_close the task's own receiver is closed: keep a handle on it.
    auto receiver = std::make_shared<Receiver<int>>(std::move(rx));
    // The receiver and the pointers are parameters, not captures, because the temporary lambda is
    // gone before the coroutine runs on.
    sim.spawn("receiver", [](std::shared_ptr<Receiver<int>> r, std::vector<int>* out, bool* end) -> Awaitable<void> {
        while (auto v = co_await r->recv()) out->push_back(*v);
        *end = true;
    }(receiver, &got, &ended));
    sim.run_until_idle();
    EXPECT_EQ(got, std::vector<int>{1});
    EXPECT_FALSE(ended);
    close(tx, *receiver);
    sim.run_until_idle();
    EXPECT_TRUE(ended);
}

TEST_P(ChannelClose, WakesABlockedThread) {
    ManualClock clock;
    ManualTimers timers(clock);
    auto [sender, rx] = channel<int>(1);
    std::optional<Sender<int>> tx(std::move(sender));
    std::expected<int, RecvError> got = 0;
    // The far deadline is armed only so that the test can see the thread park.
    std::thread reader([&] { got = rx.blocking_recv(timers.after(24h)); });
    ASSERT_TRUE(timers.wait_armed(1));
    // Closed from this thread while the reader is blocked on the same receiver; the manual clock
    // never moves, so only the close can end the wait.
    close(tx, rx);
    reader.join();
    EXPECT_EQ(got.error(), RecvError::closed);
    // The woken thread took its 24 h deadline back, leaving no timer behind.
    EXPECT_EQ(timers.armed(), 0u);
}

TEST(Channel, ClosingHandsWaitingSendersTheirItemsBack) {
    for (bool from_receiver : {false, true}) {
        SCOPED_TRACE(from_receiver ? "receiver closes" : "sender closes");
        ManualRuntime sim;
        auto [tx, rx] = channel<int>(1);
        std::vector<int> sent, refused;
        // With room for one item, 1 is queued and 2 waits. The close hands 2 back, and 3 is then
        // refused by its own send.
        sim.spawn("sender", send_each(tx, {1, 2, 3}, &sent, &refused));
        sim.run_until_idle();
        ASSERT_EQ(sent, std::vector<int>{1});  // 2 waits for room
        if (from_receiver) {
            rx.close();
        } else {
            tx.close();
        }
        sim.run_until_idle();
        EXPECT_EQ(refused, (std::vector<int>{2, 3}));  // handed back, not lost
        // The item accepted before the close is still there, whichever side closed.
        EXPECT_EQ(rx.try_recv(), 1);
        EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
    }
}

INSTANTIATE_TEST_SUITE_P(AllWays, ChannelClose,
                         ::testing::Values(CloseBy::sender_close, CloseBy::receiver_close,
                                           CloseBy::last_sender_dropped));

TEST(Channel, DroppingTheReceiverFailsSendsAndWakesWaitingSenders) {
    ManualRuntime sim;
    auto [tx, rx] = channel<int>(1);
    std::vector<int> sent, refused;
    // Item 1 is accepted into the queue and 2 waits for room, so both cases are present when the
    // receiver goes.
    sim.spawn("sender", send_each(tx, {1, 2}, &sent, &refused));
    sim.run_until_idle();
    { auto gone = std::move(rx); }
    sim.run_until_idle();
    // Only the waiting 2 comes back; 1 counted as sent and is gone with the queue.
    EXPECT_EQ(refused, std::vector<int>{2});
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.len(), 0u);  // queued items went with the receiver
    EXPECT_EQ(tx.try_send(5).error().why, SendFailure::closed);
}

TEST(Channel, RecvWithDeadlineTimesOutExactlyOnTheManualClock) {
    ManualRuntime sim;
    auto [tx, rx] = channel<int>(1);
    std::optional<std::expected<int, RecvError>> out;
    sim.spawn("receiver", receive_once(rx, sim.timers().after(100ms), &out));
    sim.run_until_idle();
    EXPECT_EQ(sim.timers().armed(), 1u);
    // 99 ms must leave the task waiting, and the one millisecond after it must end the wait: the
    // deadline is met at exactly 100 ms, neither earlier nor later.
    sim.advance(99ms);
    EXPECT_FALSE(out);
    sim.advance(1ms);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->error(), RecvError::timed_out);
    EXPECT_EQ(sim.timers().armed(), 0u);
}

TEST(Channel, AnItemBeforeTheDeadlineWinsAndDisarmsIt) {
    ManualRuntime sim;
    auto [tx, rx] = channel<int>(1);
    std::optional<std::expected<int, RecvError>> out;
    sim.spawn("receiver", receive_once(rx, sim.timers().after(100ms), &out));
    sim.advance(50ms);
    ASSERT_TRUE(tx.try_send(4));
    sim.run_until_idle();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, 4);
    // The 50 ms that were left are dropped with the wait; a finished receive leaves no timer
    // armed.
    EXPECT_EQ(sim.timers().armed(), 0u);
}

TEST(Channel, APassedDeadlineStillTakesWhatIsQueued) {
    ManualRuntime sim;
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(9));
    std::optional<std::expected<int, RecvError>> out;
    // The deadline lies a second in the past. The queue is looked at before the deadline, so such
    // a receive takes what is there and times out only on an empty queue.
    sim.spawn("receiver", receive_once(rx, sim.timers().at(sim.clock().now() - 1s), &out));
    sim.run_until_idle();
    EXPECT_EQ(*out, 9);
}

TEST(Channel, BlockingRecvWithDeadlineOnTheManualClock) {
    ManualClock clock;
    ManualTimers timers(clock);
    auto [tx, rx] = channel<int>(1);
    std::expected<int, RecvError> got = 0;
    std::thread reader([&] { got = rx.blocking_recv(timers.after(100ms)); });
    // The reader computes its deadline from the clock on its own thread, so time may move only
    // after it is armed; otherwise 100 ms would not be enough and the join would hang.
    ASSERT_TRUE(timers.wait_armed(1));
    timers.advance(100ms);
    reader.join();
    EXPECT_EQ(got.error(), RecvError::timed_out);
}

TEST(Channel, BlockingSendWaitsForRoom) {
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    // The queue is full with 1, so this send can finish only after the main thread has received.
    std::thread writer([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.blocking_send(2)); });
    // The reader blocks too until the writer's item is let in.
    EXPECT_EQ(rx.blocking_recv(), 1);
    EXPECT_EQ(rx.blocking_recv(), 2);
    writer.join();
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed);  // the writer held the last sender
}

}  // namespace
}  // namespace halvern::base::rt
