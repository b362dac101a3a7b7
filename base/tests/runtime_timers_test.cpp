/*
 * Checks that sleeps, deadlines and timed waits end when the clock reaches them, for coroutines
 * and for OS threads. On a manual clock a test lets the sleepers park, moves time itself, then
 * looks at the log or at the count of armed timers. That order matters, since a relative deadline
 * counts from the clock's reading when it is made. On the system clock the tests can only check
 * bounds.
 */
#include "base/runtime/timers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/runtime/async.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "base/runtime/runtime.hpp"
#include "base/testing/suspending_clock.hpp"

namespace halvern::base::rt {
namespace {

using namespace std::chrono_literals;

Awaitable<void> sleep_and_note(Timers& timers, Duration d, std::string name, std::vector<std::string>* log) {
    co_await sleep_for(d, timers);
    // The time is read after waking, as milliseconds past the hour: a sleeper due 100 ms after a
    // round hour notes "early@100".
    log->push_back(name + "@" + std::to_string(to_ms(timers.now().time_since_epoch() % 1h)));
}

TEST(ManualTimers, AdvanceWakesSleepersInDeadlineOrderWithTheClockAtEachDeadline) {
    ManualRuntime sim;
    // The remainder of the negated time is zero or negative, so adding 1h gives a step forward: at
    // 20 minutes past, the clock moves on by 40.
    sim.clock().advance(-sim.clock().now().time_since_epoch() % 1h + 1h);  // a round hour, for readable times
    std::vector<std::string> log;
    sim.spawn("late", sleep_and_note(sim.timers(), 300ms, "late", &log));
    sim.spawn("early", sleep_and_note(sim.timers(), 100ms, "early", &log));
    sim.spawn("tie", sleep_and_note(sim.timers(), 100ms, "tie", &log));
    sim.run_until_idle();
    EXPECT_EQ(sim.timers().armed(), 3u);
    EXPECT_EQ(sim.timers().next_deadline(), sim.clock().now() + 100ms);
    // One step of 1s passes all three deadlines, yet the log shows 100 and 300, not 1000: the
    // clock stands at each deadline while its sleepers run. Equal deadlines wake in spawn order.
    sim.advance(1s);
    EXPECT_EQ(log, (std::vector<std::string>{"early@100", "tie@100", "late@300"}));
    EXPECT_EQ(sim.timers().armed(), 0u);
}

TEST(ManualTimers, ATestThatMovesTheClockItselfFiresWithFireDue) {
    ManualClock clock;
    ManualTimers timers(clock);
    std::thread sleeper([&] { blocking_sleep_for(5s, timers); });
    // Without this wait the clock could move before the thread fixes its deadline, which would
    // then lie at 10s and leave join hanging.
    ASSERT_TRUE(timers.wait_armed(1));
    clock.advance(5s);
    EXPECT_EQ(timers.armed(), 1u);  // not yet: nobody told the timers
    timers.fire_due();
    sleeper.join();
    EXPECT_EQ(timers.armed(), 0u);
}

TEST(SuspendingClock, ASuspendMovesTheBootAndWallReadingsAndFiresNoTimer) {
    ManualRuntime sim;
    testing::SuspendingClock clock(sim.clock());
    const Instant t0 = clock.now();
    const std::int64_t wall0 = clock.wall_unix_ms();
    const Duration boot0 = clock.since_boot();
    std::vector<std::string> log;
    sim.spawn("sleeper", sleep_and_note(sim.timers(), 1s, "sleeper", &log));
    sim.run_until_idle();

    // The sleeper's deadline is on the monotonic reading, which stays at t0; the other two
    // readings gain 15 minutes, or 900'000 ms.
    clock.suspend(15min);
    sim.timers().fire_due();
    sim.run_until_idle();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(clock.now(), t0);
    EXPECT_EQ(clock.wall_unix_ms(), wall0 + 900'000);
    EXPECT_EQ(clock.since_boot(), boot0 + 15min);

    sim.advance(1s);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(clock.now() - t0, 1s);
    EXPECT_EQ(clock.since_boot(), boot0 + 15min + 1s);
}

TEST(ManualTimers, APassedDeadlineDoesNotPark) {
    ManualRuntime sim;
    sim.run(sleep_until(sim.timers().at(sim.clock().now() - 1ms)));
    // A deadline equal to now already counts as passed. Parking here would hang the test, since no
    // other thread moves the clock.
    blocking_sleep_until(sim.timers().at(sim.clock().now()));
    EXPECT_EQ(sim.timers().armed(), 0u);
}

TEST(ManualTimers, DeadlinesSaturateInsteadOfOverflowing) {
    ManualClock clock;
    ManualTimers timers(clock);
    // The manual clock starts a year past the epoch, so a plain now + max would overflow.
    EXPECT_EQ(timers.after(Duration::max()).at, Instant::max());
    EXPECT_TRUE(timers.after(Duration::max()).is_never());
    EXPECT_FALSE(Deadline::never().passed());
}

// The one test on the machine's clock: its timers must fire too.
TEST(SystemTimers, FireForCoroutinesAndThreads) {
    Instant start = system_clock().now();
    block_on(sleep_for(2ms));
    blocking_sleep_for(2ms);
    auto [tx, rx] = channel<int>(1);
    EXPECT_EQ(rx.blocking_recv_for(2ms).error(), RecvError::timed_out);
    EXPECT_GE(system_clock().now() - start, 6ms);
}

// On the runtime a finished wait's timer is left running for the next one:
// a later deadline must still be waited for in full, an earlier one must
// not wait for the timer left behind.
Awaitable<std::vector<Duration>> deadlines_after_deadlines() {
    auto [tx, rx] = channel<int>(4);
    std::vector<Duration> waited;
    for (Duration first : {Duration(2ms), Duration(1s)}) {
        (void)tx.try_send(1);
        (void)co_await rx.recv(system_timers().after(first));  // taken at once; its timer stays
        Duration second = first == Duration(2ms) ? Duration(8ms) : Duration(2ms);
        Instant start = system_clock().now();
        // The channel is empty again and tx is still alive, so only the deadline can end this
        // wait.
        auto r = co_await rx.recv(system_timers().after(second));
        EXPECT_EQ(r.error(), RecvError::timed_out);
        waited.push_back(system_clock().now() - start);
    }
    co_return waited;
}

TEST(SystemTimers, ADeadlineIsKeptWhateverTheDeadlineOfTheWaitBefore) {
    Runtime runtime(RuntimeOptions{.workers = 2});
    auto waited = runtime.spawn("waits", deadlines_after_deadlines()).blocking_join();
    ASSERT_TRUE(waited);
    ASSERT_EQ(waited->size(), 2u);
    EXPECT_GE((*waited)[0], 8ms);   // not woken by the 2 ms timer left behind
    EXPECT_LT((*waited)[1], 900ms);  // not held until the 1 s one fires
}

}  // namespace
}  // namespace halvern::base::rt
