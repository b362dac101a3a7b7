// Tasks on several workers and OS threads using one channel at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "base/runtime/async.hpp"
#include "base/runtime/runtime.hpp"

namespace halvern::base::rt {
namespace {

using namespace std::chrono_literals;

// Producer p sends p * 5000 up to p * 5000 + 4999, so no two producers share a value.
constexpr int kPerProducer = 5000;
constexpr int kTasks = 4;
constexpr int kThreads = 4;

// Count and sum are checked together: a lost item changes the count, and one lost while another
// came twice would still show in the sum.
struct Tally {
    std::int64_t count = 0;
    std::int64_t sum = 0;
};

Awaitable<void> produce(Sender<int> tx, int base) {
    for (int i = 0; i < kPerProducer; ++i) {
        if (!co_await tx.send(base + i)) co_return;
    }
}

// Ends when the queue is empty and the last sender is gone, so a test must drop its own sender or
// the tally never comes.
Awaitable<Tally> consume(Receiver<int> rx) {
    Tally t;
    while (auto v = co_await rx.recv()) {
        ++t.count;
        t.sum += *v;
    }
    co_return t;
}

// Adds up the same values the producers send: for 8 producers these are 0 to 39999, which gives
// 799980000.
std::int64_t expected_sum(int producers) {
    std::int64_t sum = 0;
    for (int p = 0; p < producers; ++p) {
        for (int i = 0; i < kPerProducer; ++i) sum += p * kPerProducer + i;
    }
    return sum;
}

class CrossThread : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CrossThread, TasksAndThreadsHammerOneChannelAndTheCountsAddUp) {
    Runtime runtime(RuntimeOptions{.workers = 4});
    auto [tx, rx] = channel<int>(GetParam());
    auto total = runtime.spawn("consumer", consume(std::move(rx)));
    std::vector<JoinHandle<void>> tasks;
    for (int p = 0; p < kTasks; ++p) tasks.push_back(runtime.spawn("producer", produce(tx, p * kPerProducer)));
    std::vector<std::thread> threads;
    for (int p = kTasks; p < kTasks + kThreads; ++p) {
        // Each thread captures its own sender by copy, and that copy goes with the closure when
        // the thread is done.
        threads.emplace_back([tx, p]() mutable {
            for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.blocking_send(p * kPerProducer + i));
        });
    }
    { auto mine = std::move(tx); }  // the channel closes once every producer is done
    for (auto& t : threads) t.join();
    for (auto& t : tasks) ASSERT_TRUE(t.blocking_join());
    auto tally = total.blocking_join();
    ASSERT_TRUE(tally);
    EXPECT_EQ(tally->count, (kTasks + kThreads) * kPerProducer);
    EXPECT_EQ(tally->sum, expected_sum(kTasks + kThreads));
}

// Capacity 1 makes senders queue up for room, so waiting and waking are under load; 64 lets them
// run ahead of the consumer.
INSTANTIATE_TEST_SUITE_P(Capacities, CrossThread, ::testing::Values(1, 64));

TEST(CrossThread, AnOsThreadDrainsWhatTasksSend) {
    Runtime runtime(RuntimeOptions{.workers = 4});
    auto [tx, rx] = unbounded_channel<int>();
    std::vector<JoinHandle<void>> tasks;
    for (int p = 0; p < kTasks; ++p) tasks.push_back(runtime.spawn("producer", produce(tx, p * kPerProducer)));
    { auto mine = std::move(tx); }
    Tally t;
    std::thread reader([&] {
        while (auto v = rx.blocking_recv()) {
            ++t.count;
            t.sum += *v;
        }
    });
    reader.join();
    // The reader has been joined, so its tally can be read here without a lock.
    EXPECT_EQ(t.count, kTasks * kPerProducer);
    EXPECT_EQ(t.sum, expected_sum(kTasks));
}

// Adds the items taken and those reported lost, so the result is the number sent since
// subscribing, however far the listener fell behind.
Awaitable<std::uint64_t> count_events(BroadcastReceiver<int> rx) {
    std::uint64_t seen = 0;
    for (;;) {
        auto r = co_await rx.recv();
        if (r) {
            ++seen;
        } else if (r.error().why == RecvError::lagged) {
            seen += r.error().lost;
        } else {
            co_return seen;
        }
    }
}

TEST(CrossThread, BroadcastReceiversAccountForEveryItemTakenOrLost) {
    Runtime runtime(RuntimeOptions{.workers = 4});
    auto events = std::make_unique<Broadcast<int>>(8);
    std::vector<JoinHandle<std::uint64_t>> listeners;
    // subscribe runs here on the test's thread, before a sender starts; subscribing inside the
    // task could miss the first items and the total would fall short.
    for (int i = 0; i < 3; ++i) listeners.push_back(runtime.spawn("listener", count_events(events->subscribe())));
    std::vector<std::thread> senders;
    for (int s = 0; s < 2; ++s) {
        // Each thread sends through its own copy of the Broadcast, which is one more sender to go
        // before the channel closes.
        senders.emplace_back([b = *events] mutable {
            for (int i = 0; i < kPerProducer; ++i) b.send(i);
        });
    }
    for (auto& s : senders) s.join();
    // Drops the last sender, which lets the listeners finish: two senders with 5000 items each
    // make 10000 for every listener.
    events.reset();
    for (auto& l : listeners) EXPECT_EQ(l.blocking_join(), 2u * kPerProducer);
}

// Checks the value before waiting, so a final value that is already there ends the loop at once. A
// watch keeps only the latest value, so several writes can show up as one change; -1 means the
// watch closed before `last` was seen.
Awaitable<int> watch_until(WatchReceiver<int> rx, int last) {
    int changes = 0;
    while (rx.get() != last) {
        if (!co_await rx.changed()) co_return -1;
        ++changes;
    }
    co_return changes;
}

TEST(CrossThread, AWatchWrittenByAThreadReachesItsLatestValueInATask) {
    Runtime runtime(RuntimeOptions{.workers = 2});
    Watch<int> progress(0);
    auto follower = runtime.spawn("follower", watch_until(progress.subscribe(), kPerProducer));
    std::thread writer([&] {
        // The last write is the value the follower looks for and nothing replaces it, so the
        // follower reaches it even if it missed those before.
        for (int i = 1; i <= kPerProducer; ++i) progress.send(i);
    });
    writer.join();
    auto changes = follower.blocking_join();
    ASSERT_TRUE(changes);
    EXPECT_GE(*changes, 0);  // 0 when the follower starts after the last write
    EXPECT_LE(*changes, kPerProducer);
}

}  // namespace
}  // namespace halvern::base::rt
