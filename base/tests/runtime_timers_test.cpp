#include "base/runtime/timers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/runtime/async.hpp"
#include "base/runtime/manual_runtime.hpp"

namespace halvern::base::rt {
namespace {

using namespace std::chrono_literals;

Awaitable<void> sleep_and_note(Timers& timers, Duration d, std::string name, std::vector<std::string>* log) {
    co_await sleep_for(d, timers);
    log->push_back(name + "@" + std::to_string(to_ms(timers.now().time_since_epoch() % 1h)));
}

TEST(ManualTimers, AdvanceWakesSleepersInDeadlineOrderWithTheClockAtEachDeadline) {
    ManualRuntime sim;
    sim.clock().advance(-sim.clock().now().time_since_epoch() % 1h + 1h);  // a round hour, for readable times
    std::vector<std::string> log;
    sim.spawn("late", sleep_and_note(sim.timers(), 300ms, "late", &log));
    sim.spawn("early", sleep_and_note(sim.timers(), 100ms, "early", &log));
    sim.spawn("tie", sleep_and_note(sim.timers(), 100ms, "tie", &log));
    sim.run_until_idle();
    EXPECT_EQ(sim.timers().armed(), 3u);
    EXPECT_EQ(sim.timers().next_deadline(), sim.clock().now() + 100ms);
    sim.advance(1s);
    EXPECT_EQ(log, (std::vector<std::string>{"early@100", "tie@100", "late@300"}));
    EXPECT_EQ(sim.timers().armed(), 0u);
}

TEST(ManualTimers, ATestThatMovesTheClockItselfFiresWithFireDue) {
    ManualClock clock;
    ManualTimers timers(clock);
    std::thread sleeper([&] { blocking_sleep_for(5s, timers); });
    ASSERT_TRUE(timers.wait_armed(1));
    clock.advance(5s);
    EXPECT_EQ(timers.armed(), 1u);  // not yet: nobody told the timers
    timers.fire_due();
    sleeper.join();
    EXPECT_EQ(timers.armed(), 0u);
}

TEST(ManualTimers, APassedDeadlineDoesNotPark) {
    ManualRuntime sim;
    sim.run(sleep_until(sim.timers().at(sim.clock().now() - 1ms)));
    blocking_sleep_until(sim.timers().at(sim.clock().now()));
    EXPECT_EQ(sim.timers().armed(), 0u);
}

TEST(ManualTimers, DeadlinesSaturateInsteadOfOverflowing) {
    ManualClock clock;
    ManualTimers timers(clock);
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

}  // namespace
}  // namespace halvern::base::rt
