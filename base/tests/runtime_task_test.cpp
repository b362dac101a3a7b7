/*
 * Checks how tasks run, end and report: values and errors through join handles, panics through a
 * hook, tasks dropped with their runtime, and coroutines driven by the calling thread. Small
 * coroutines serve as task bodies, and the tests read the outcome from the handle or from a
 * PanicCatcher, which is created before the runtime so that it outlives the workers. Thread and
 * shutdown tests use a real Runtime, while those about deadlines move the clock of a
 * ManualRuntime. The two tests that could hang in a shutdown do it on a helper thread and wait for
 * that with a limit.
 */
#include "base/runtime/task.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/runtime/async.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "base/runtime/runtime.hpp"
#include "base/thread.hpp"

namespace halvern::base::rt {
namespace {

using namespace std::chrono_literals;

// Hears the panics reported while it lives.
class PanicCatcher {
public:
    PanicCatcher() {
        // The hook keeps a pointer to this object and may be called on a worker's thread, hence
        // the mutex. The hook it replaces is kept for the destructor.
        previous_ = set_panic_hook([this](const PanicInfo& info) {
            std::lock_guard lock(mutex_);
            panics_.push_back(info);
        });
    }
    // Puts the earlier hook back, so nested catchers must go in the reverse order of their making,
    // as locals do.
    ~PanicCatcher() { set_panic_hook(std::move(previous_)); }
    std::vector<PanicInfo> panics() {
        std::lock_guard lock(mutex_);
        return panics_;
    }

private:
    std::mutex mutex_;
    std::vector<PanicInfo> panics_;
    PanicHook previous_;
};

Awaitable<int> add(int a, int b) { co_return a + b; }

Awaitable<std::string> where_am_i() {
    co_return std::string(on_runtime_worker() ? "worker " : "elsewhere ") + current_thread_name();
}

// Takes the text by value, so that the frame still owns it when the throw comes after the sleep.
Awaitable<void> explode(std::string what) {
    co_await sleep_for(0ms);
    throw std::runtime_error(what);
}

TEST(Task, RunsOnANamedWorkerAndGivesItsValue) {
    Runtime runtime(RuntimeOptions{.workers = 2});
    EXPECT_EQ(runtime.workers(), 2u);
    EXPECT_EQ(runtime.spawn("sum", add(2, 3)).blocking_join(), 5);
    auto place = runtime.spawn("where", where_am_i()).blocking_join();
    ASSERT_TRUE(place);
    // Only the prefix is compared, since either of the two workers may run the task.
    EXPECT_TRUE(place->starts_with("worker halvern-async-")) << *place;
    EXPECT_FALSE(on_runtime_worker());
}

TEST(Task, AnExceptionIsReportedAsAPanicWithTheTasksName) {
    PanicCatcher catcher;
    Runtime runtime(RuntimeOptions{.workers = 2});
    auto end = runtime.spawn("halvern-doomed", explode("the disk is gone")).blocking_join();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().code(), Errc::panicked);
    EXPECT_NE(end.error().message().find("the disk is gone"), std::string::npos);
    // Reading the list right after the join relies on a panic being reported before the handle
    // gives its end.
    auto panics = catcher.panics();
    ASSERT_EQ(panics.size(), 1u);
    // The report's thread field holds the name of the task, not that of the worker that ran it.
    EXPECT_EQ(panics[0].thread, "halvern-doomed");
    EXPECT_EQ(panics[0].message, "the disk is gone");
    // The runtime goes on.
    EXPECT_EQ(runtime.spawn("after", add(1, 1)).blocking_join(), 2);
}

Awaitable<void> wait_forever(std::shared_ptr<int> held) {
    // The task owns both ends of its channel: only the runtime can end it.
    auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
    (void)tx.try_send(held);
    (void)co_await rx.recv();
    // The first receive took the queued item. This one parks, because tx in the same frame keeps
    // the channel open and nothing more is sent.
    auto again = co_await rx.recv();
    (void)again;
}

TEST(Task, StoppingTheRuntimeDropsParkedTasksAndTheirState) {
    auto held = std::make_shared<int>(1);
    // Declared outside the block so that it outlives the runtime: stop() leaves the parked task
    // without an end, and the runtime's destruction then settles it as stopped.
    JoinHandle<void> handle;
    {
        Runtime runtime(RuntimeOptions{.workers = 2});
        handle = runtime.spawn("stuck", wait_forever(held));
        EXPECT_FALSE(handle.blocking_join(system_timers().after(1ms)));  // parked
        runtime.stop();
        EXPECT_FALSE(handle.try_join());  // not ended, not yet dropped
    }
    EXPECT_EQ(held.use_count(), 1);  // the frame and its channel are gone
    auto end = handle.try_join();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->error().code(), Errc::stopped);
}

// Waits on `wake`, holding the only sender of another task's channel.
Awaitable<void> hold_sender(Receiver<int> wake, Sender<int> held) {
    (void)co_await wake.recv();
    (void)held.try_send(1);
}

Awaitable<void> wait_on(Receiver<int> rx) { (void)co_await rx.recv(); }

TEST(Task, DroppingAWokenTaskThatClosesAParkedTasksChannelDoesNotHang) {
    auto [wake_tx, wake_rx] = channel<int>(1);
    auto [held_tx, held_rx] = channel<int>(1);
    auto [done_tx, done_rx] = oneshot<bool>();
    std::thread dropper([&, done = std::move(done_tx)]() mutable {
        {
            Runtime runtime(RuntimeOptions{.workers = 1});
            auto parked = runtime.spawn("parked", wait_on(std::move(held_rx)));
            // This task's frame owns the only sender of the channel that parked waits on.
            // Destroying the frame closes that channel and so wakes parked in the middle of the
            // runtime's teardown.
            auto holder = runtime.spawn("holder", hold_sender(std::move(wake_rx), std::move(held_tx)));
            EXPECT_FALSE(holder.blocking_join(system_timers().after(5ms)));  // both parked
            runtime.stop();
            // Woken but never run: the runtime drops it, and with it the
            // sender of the parked task's channel.
            EXPECT_TRUE(wake_tx.try_send(1));
        }
        (void)done.send(true);
    });
    if (!done_rx.blocking_recv_for(10s)) {
        ADD_FAILURE() << "dropping the runtime hangs";
        // Joining the stuck thread would hang too, and leaving the test with it unjoined would
        // call std::terminate, so the process ends at once without running destructors.
        std::_Exit(1);
    }
    dropper.join();
}

TEST(Task, ATaskStoppingTheRuntimeWhileItIsJoinedDoesNotHang) {
    auto runtime = std::make_unique<Runtime>(RuntimeOptions{.workers = 2});
    auto [go_tx, go_rx] = channel<int>(1);
    Runtime* rt = runtime.get();
    // The task blocks its worker until the test stops the runtime, then asks
    // for the stop itself, while the test's thread joins the workers.
    auto stopper = [](Receiver<int>& go, Runtime& r) -> Awaitable<void> {
        (void)go.blocking_recv();
        // This runs on a worker that the other stop() waits to join; if this call waited for the
        // workers in turn, neither would return.
        r.stop();
        co_return;
    };
    (void)runtime->spawn("exit-command", stopper(go_rx, *rt));
    auto [done_tx, done_rx] = oneshot<bool>();
    std::thread joiner([&, done = std::move(done_tx)]() mutable {
        // The task is released just before the stop so that the two stops can overlap; which of
        // them begins first is left open.
        ASSERT_TRUE(go_tx.try_send(1));
        runtime->stop();
        (void)done.send(true);
    });
    if (!done_rx.blocking_recv_for(10s)) {
        ADD_FAILURE() << "the runtime's stop hangs";
        std::_Exit(1);
    }
    joiner.join();
}

Awaitable<int> spawn_child(int x) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = spawn(ex, "child", add(x, 1));
    // The parent is suspended while it joins, so its worker stays free. With x = 4 the child gives
    // 5 and the parent 50.
    co_return (co_await child.join()).value() * 10;
}

TEST(Task, ATaskSpawnsATaskFromItsOwnExecutor) {
    Runtime runtime(RuntimeOptions{.workers = 2});
    EXPECT_EQ(runtime.spawn("parent", spawn_child(4)).blocking_join(), 50);
}

// Children on their parent's strand: they run on that very strand (so they
// may share its state without a lock), and a panic is caught and reported
// like any task's.
Awaitable<bool> on_my_strand(Executor parent) { co_return parent == co_await boost::asio::this_coro::executor; }

Awaitable<std::string> spawn_beside() {
    auto ex = co_await boost::asio::this_coro::executor;
    // A plain spawn gives the child a strand of its own, so its executor differs from ex and the
    // word is "other".
    auto fresh = co_await spawn(ex, "elsewhere", on_my_strand(ex)).join();
    // The parent gives up its strand while it waits in the co_await; a blocking join here would
    // hold the very strand the child needs.
    auto beside = co_await spawn_on(ex, "beside", on_my_strand(ex)).join();
    auto doomed = co_await spawn_on(ex, "halvern-doomed-child", explode("the child fell")).join();
    co_return std::string(*fresh ? "same" : "other") + " " + (*beside ? "same" : "other") + " " +
        (doomed ? "ended" : doomed.error().code() == Errc::panicked ? "panicked" : "?");
}

TEST(Task, SpawnOnRunsOnTheGivenStrandWithItsOwnPanicHandling) {
    PanicCatcher catcher;
    Runtime runtime(RuntimeOptions{.workers = 2});
    EXPECT_EQ(runtime.spawn("parent", spawn_beside()).blocking_join(), "other same panicked");
    auto panics = catcher.panics();
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0].thread, "halvern-doomed-child");
    EXPECT_EQ(panics[0].message, "the child fell");
}

TEST(Task, BlockOnRunsATaskToItsEndOnTheCallingThread) {
    EXPECT_EQ(block_on(add(20, 22)), 42);
    EXPECT_EQ(block_on(where_am_i()), "elsewhere " + current_thread_name());
    // No task handle stands in between here, so the exception reaches the caller with its own type
    // and not as Errc::panicked.
    EXPECT_THROW(block_on(explode("no")), std::runtime_error);
}

TEST(Task, BlockOnWaitsForAnOsThread) {
    auto [tx, rx] = oneshot<int>();
    std::thread answerer([tx = std::move(tx)]() mutable { (void)tx.send(8); });
    auto got = block_on([](OneshotReceiver<int> r) -> Awaitable<std::expected<int, RecvError>> {
        co_return co_await r.recv();
    }(std::move(rx)));
    answerer.join();
    EXPECT_EQ(got, 8);
}

Awaitable<std::size_t> recv_or_timeout(Receiver<int>& rx, ManualTimers& timers) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The operator ends with whichever side finishes first and cancels the other. Index 0 is the
    // receive and 1 the timer.
    auto either = co_await (rx.recv() || sleep_for(100ms, timers));
    co_return either.index();
}

TEST(Task, ChannelWaitsObeyAsioCancellation) {
    ManualRuntime sim;
    auto [tx, rx] = channel<int>(1);
    auto handle = sim.spawn("either", recv_or_timeout(rx, sim.timers()));
    sim.advance(100ms);
    EXPECT_EQ(handle.try_join(), std::optional<Result<std::size_t>>(1u));
    // The cancelled receive left nothing behind.
    ASSERT_TRUE(tx.try_send(3));
    // A cancelled receive still registered with the channel could have taken the 3 before this
    // one.
    EXPECT_EQ(rx.try_recv(), 3);
}

Awaitable<std::string> join_twice(JoinHandle<void>& handle, ManualTimers& timers) {
    auto first = co_await handle.join(timers.after(1s));
    std::string out = first ? "ended" : first.error().message();
    // Begins at 1 s, so its deadline is 6 s, well after the slow task's end at 3 s.
    auto second = co_await handle.join(timers.after(5s));
    co_return out + ", then " + (second ? "ended" : second.error().message());
}

TEST(Task, AJoinWithADeadlineLeavesTheHandleUsable) {
    ManualRuntime sim;
    auto slow = sim.spawn("slow", sleep_for(3s, sim.timers()));
    auto joiner = sim.spawn("joiner", join_twice(slow, sim.timers()));
    // One advance has to fire the join's deadline at 1 s before the sleep's end at 3 s, or the
    // first join would already report an end.
    sim.advance(3s);
    EXPECT_EQ(joiner.try_join(), std::optional<Result<std::string>>("the task is still running, then ended"));
}

TEST(ManualRuntime, RunGivesTheValueOrSaysTheTaskWaits) {
    ManualRuntime sim;
    EXPECT_EQ(sim.run(add(1, 2)), 3);
    // run does not move the clock, so a task that sleeps cannot finish; it throws instead of
    // waiting for good.
    EXPECT_THROW(sim.run(sleep_for(1s, sim.timers())), std::logic_error);
}

}  // namespace
}  // namespace halvern::base::rt
