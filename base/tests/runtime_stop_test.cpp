/*
 * Checks that a task started with spawn_stoppable can be asked to end from outside: the request
 * breaks off its wait, its frame is unwound and its join gives Errc::stopped. The bodies write
 * their steps to a shared Trace, and an Unwound adds a line when it is destroyed, so the trace
 * tells both how far a body got and that its state was released. On a ManualRuntime the request is
 * acted on when the runtime runs next, hence the run_until_idle after it.
 */
#include "base/runtime/stop.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/channel.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "base/runtime/runtime.hpp"

namespace halvern::base::rt {
namespace {

using namespace std::chrono_literals;

// What a stoppable task did, as it did it: "ran", "woke", "unwound".
using Trace = std::shared_ptr<std::vector<std::string>>;

// Writes its line once however often it is moved: a move empties the source's trace, and an object
// without a trace is silent. This matters when it is passed as a coroutine argument, which is
// moved into the frame.
struct Unwound {
    Trace trace;
    explicit Unwound(Trace t) : trace(std::move(t)) {}
    Unwound(Unwound&& other) noexcept : trace(std::move(other.trace)) {}
    Unwound& operator=(Unwound&&) = delete;
    ~Unwound() {
        if (trace) trace->push_back("unwound");
    }
};

// A full run leaves "ran", "woke", "unwound"; one broken off at the wait lacks "woke", while held
// still adds its line as the frame goes.
Awaitable<int> wait_then_answer(Trace trace, std::function<Awaitable<void>()> wait) {
    trace->push_back("ran");
    Unwound held{trace};
    // The function object is a parameter and so lives in this frame. That keeps the captures of
    // the lambda inside it valid while the coroutine it made is suspended.
    co_await wait();
    trace->push_back("woke");
    co_return 7;
}

// A task that swallows the first abort and waits again.
Awaitable<void> shrug_off_the_stop(Trace trace, Receiver<int>& rx) {
    Unwound held{trace};
    try {
        (void)co_await rx.recv();
    } catch (const boost::system::system_error&) {
        // The abort arrives as an exception thrown out of the co_await; catching it lets the body
        // go on to a second wait.
        trace->push_back("caught");
    }
    (void)co_await rx.recv();
    trace->push_back("woke");
}

// Whether the task has ended with the error `code`.
template <class T>
bool ended_with(const std::optional<Result<T>>& end, Errc code) {
    // The order matters: the error may be read only once the task is known to have ended, and to
    // have ended without a value.
    return end && !*end && end->error().code() == code;
}

// The function works in two steps: the test calls it with its own runtime and channel, and the
// task later calls what it returns to get the awaitable.
struct WaitCase {
    const char* name;
    // Makes the one wait of a task.
    std::function<std::function<Awaitable<void>()>(ManualRuntime&, Sender<int>&, Receiver<int>&)> wait;
};

// The list is built once and shared, so a case keeps no runtime or channel of its own.
const std::vector<WaitCase>& wait_cases() {
    static const std::vector<WaitCase> cases = {
        {"a channel's receive",
         [](ManualRuntime&, Sender<int>&, Receiver<int>& rx) {
             return [&rx]() -> Awaitable<void> { (void)co_await rx.recv(); };
         }},
        {"a timer",
         [](ManualRuntime& sim, Sender<int>&, Receiver<int>&) {
             return [&sim]() -> Awaitable<void> { co_await sleep_for(1h, sim.timers()); };
         }},
        {"another task's join",
         [](ManualRuntime& sim, Sender<int>&, Receiver<int>& rx) {
             return [&sim, &rx]() -> Awaitable<void> {
                 auto other = sim.spawn("other", [](Receiver<int>& r) -> Awaitable<void> {
                     (void)co_await r.recv();
                 }(rx));
                 (void)co_await other.join();
             };
         }},
    };
    return cases;
}

TEST(StopRequest, AWaitingTaskEndsAtItsWaitWithItsFrameUnwound) {
    for (const WaitCase& c : wait_cases()) {
        SCOPED_TRACE(c.name);
        // Before the runtime: its end drops the tasks still parked on the
        // channel (the other task of a join), and their waits are let go
        // on the channel itself.
        auto [tx, rx] = channel<int>(1);
        ManualRuntime sim;
        auto trace = std::make_shared<std::vector<std::string>>();
        auto task = spawn_stoppable(sim.executor(), "waiter", wait_then_answer(trace, c.wait(sim, tx, rx)));
        sim.run_until_idle();
        EXPECT_EQ(*trace, std::vector<std::string>{"ran"});
        EXPECT_FALSE(task.handle.try_join());
        task.stop.request();
        EXPECT_TRUE(task.stop.requested());
        sim.run_until_idle();
        EXPECT_EQ(*trace, (std::vector<std::string>{"ran", "unwound"}));
        auto end = task.handle.try_join();
        ASSERT_TRUE(ended_with(end, Errc::stopped));
        EXPECT_EQ(end->error().message(), "task waiter was stopped before it ended");
    }
}

TEST(StopRequest, ATaskAskedBeforeItRanNeverRunsAndItsArgumentsGo) {
    ManualRuntime sim;
    auto trace = std::make_shared<std::vector<std::string>>();
    auto body = [](Trace t, Unwound) -> Awaitable<void> {
        t->push_back("ran");
        co_return;
    };
    auto task = spawn_stoppable(sim.executor(), "never", body(trace, Unwound{trace}));
    // Neither making the coroutine nor spawning it runs its body, which is what lets the request
    // below come first.
    EXPECT_TRUE(trace->empty());
    task.stop.request();
    sim.run_until_idle();
    // The one line comes from the argument held in the frame that never ran; the moved-from
    // objects it passed through stay silent.
    EXPECT_EQ(*trace, std::vector<std::string>{"unwound"});
    auto end = task.handle.try_join();
    EXPECT_TRUE(ended_with(end, Errc::stopped));
}

TEST(StopRequest, AnEndedTaskIsLeftAloneAndRequestsRepeatHarmlessly) {
    ManualRuntime sim;
    auto [tx, rx] = channel<int>(1);
    auto trace = std::make_shared<std::vector<std::string>>();
    auto task = spawn_stoppable(sim.executor(), "done",
                                wait_then_answer(trace, [&rx]() -> Awaitable<void> { (void)co_await rx.recv(); }));
    // The item is there before the task first runs, so its receive succeeds and the body reaches
    // its 7 before any request is made.
    ASSERT_TRUE(tx.try_send(1));
    sim.run_until_idle();
    task.stop.request();
    task.stop.request();
    StopRequest{}.request();  // an empty one asks nobody
    sim.run_until_idle();
    EXPECT_EQ(*trace, (std::vector<std::string>{"ran", "woke", "unwound"}));
    EXPECT_EQ(task.handle.try_join(), std::optional<Result<int>>(7));
}

TEST(StopRequest, ASwallowedAbortDoesNotLetTheTaskWaitOn) {
    ManualRuntime sim;
    auto [tx, rx] = channel<int>(1);
    auto trace = std::make_shared<std::vector<std::string>>();
    auto task = spawn_stoppable(sim.executor(), "stubborn", shrug_off_the_stop(trace, rx));
    sim.run_until_idle();
    task.stop.request();
    sim.run_until_idle();
    // There is no "woke": the second wait did not finish, yet the frame was still unwound.
    EXPECT_EQ(*trace, (std::vector<std::string>{"caught", "unwound"}));
    auto end = task.handle.try_join();
    EXPECT_TRUE(ended_with(end, Errc::stopped));
}

TEST(StopRequest, AnotherThreadStopsATaskOnTheRuntime) {
    Runtime runtime(RuntimeOptions{.workers = 2});
    auto [tx, rx] = channel<int>(1);
    auto [started_tx, started_rx] = channel<int>(1);
    auto body = [](Receiver<int>& in, Sender<int>& started) -> Awaitable<int> {
        (void)started.try_send(1);
        auto got = co_await in.recv();
        co_return got ? *got : -1;
    };
    auto task = spawn_stoppable(runtime.executor(), "remote", body(rx, started_tx));
    // Waits until the body is running; otherwise the request might reach a task that has not
    // started, which is a different case.
    ASSERT_EQ(started_rx.blocking_recv(), 1);
    task.stop.request();
    auto end = task.handle.blocking_join();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().code(), Errc::stopped);
}

TEST(StopRequest, AnExceptionOfItsOwnIsStillAPanic) {
    ManualRuntime sim;
    auto body = []() -> Awaitable<void> {
        // The co_return after the throw is not reached, but it makes the lambda a coroutine.
        // Without it the exception would leave body() itself, before there is a task.
        throw std::runtime_error("the disk is gone");
        co_return;
    };
    auto task = spawn_stoppable(sim.executor(), "doomed", body());
    sim.run_until_idle();
    auto end = task.handle.try_join();
    EXPECT_TRUE(ended_with(end, Errc::panicked));
}

}  // namespace
}  // namespace halvern::base::rt
