#include "base/runtime/ready_callback.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/runtime/async.hpp"
#include "base/runtime/runtime.hpp"

namespace halvern::base::rt {
namespace {

using namespace std::chrono_literals;

// A stand-in for another event loop: it sleeps until woken, as GLib's main
// loop sleeps in poll until g_main_context_wakeup.
class Loop {
public:
    void wakeup() {
        std::lock_guard lock(mutex_);
        ++wakeups_;
        woken_ = true;
        cv_.notify_one();
    }
    // False when nothing woke it within the limit (a guard against a hang).
    bool sleep() {
        std::unique_lock lock(mutex_);
        bool woken = cv_.wait_for(lock, 10s, [&] { return woken_; });
        woken_ = false;
        return woken;
    }
    int wakeups() {
        std::lock_guard lock(mutex_);
        return wakeups_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
    int wakeups_ = 0;
};

// Sends 0, 1, ..., n - 1 in order; the channel closes when it ends.
Awaitable<void> send_first_numbers(Sender<int> tx, int n) {
    for (int i = 0; i < n; ++i) (void)co_await tx.send(i);
}

TEST(ReadyCallback, ALoopOfItsOwnReceivesEverythingATaskSendsWithoutPolling) {
    constexpr int kItems = 2000;
    Runtime runtime(RuntimeOptions{.workers = 2});
    auto [tx, rx] = channel<int>(4);  // small: the task waits for the loop
    Loop loop;
    ReadyCallback ready(rx, [&loop] { loop.wakeup(); });
    runtime.spawn("producer", send_first_numbers(std::move(tx), kItems));
    std::vector<int> got;
    bool closed = false;
    while (!closed) {
        do {
            for (;;) {
                auto item = rx.try_recv();
                if (item) {
                    got.push_back(*item);
                } else {
                    closed = item.error() == RecvError::closed;
                    break;
                }
            }
        } while (!closed && !ready.arm());
        if (!closed) {
            ASSERT_TRUE(loop.sleep()) << "no wake-up after " << got.size() << " items";
        }
    }
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
    EXPECT_LE(loop.wakeups(), kItems + 1);  // at most one per item and the close
}

TEST(ReadyCallback, ArmSaysReadyInsteadOfCallingAndOneArmGivesOneCall) {
    auto [tx, rx] = unbounded_channel<int>();
    int calls = 0;
    ReadyCallback ready(rx, [&calls] { ++calls; });
    ASSERT_TRUE(tx.try_send(1));
    EXPECT_FALSE(ready.arm());  // an item waits already
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(rx.try_recv());
    EXPECT_TRUE(ready.arm());
    ASSERT_TRUE(tx.try_send(2));
    ASSERT_TRUE(tx.try_send(3));
    EXPECT_EQ(calls, 1);  // the second item finds it called already
    EXPECT_FALSE(ready.arm());
    ready.disarm();
    while (rx.try_recv()) {
    }
    EXPECT_TRUE(ready.arm());
    ready.disarm();
    ASSERT_TRUE(tx.try_send(4));
    EXPECT_EQ(calls, 1);  // disarmed: no call
    EXPECT_FALSE(ready.arm());
    while (rx.try_recv()) {
    }
    EXPECT_TRUE(ready.arm());
    tx.close();
    EXPECT_EQ(calls, 2);  // the close wakes it too
}

TEST(ReadyCallback, WakesForAWatchedChange) {
    Watch<int> watch(0);
    auto seen = watch.subscribe();
    int calls = 0;
    ReadyCallback ready(seen, [&calls] { ++calls; });
    EXPECT_TRUE(ready.arm());
    watch.send(1);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(ready.arm());
    EXPECT_TRUE(seen.try_changed());
    EXPECT_TRUE(ready.arm());
}

}  // namespace
}  // namespace halvern::base::rt
