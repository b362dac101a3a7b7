// The stall watch's start on the real runtime: the ticker's record on a
// manual clock, with every worker blocked and after the stop; what the
// watch thread is given, and its failed start.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "app/src/supervision/stall_watch/look.hpp"
#include "app/src/supervision/stall_watch/start.hpp"
#include "app/src/supervision/stall_watch/ticker.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::stall_watch {
namespace {

using namespace std::chrono_literals;

// Waits (in real time, with a guard) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct TickerRig {
    base::ManualClock clock;
    base::rt::ManualTimers timers{clock};
    std::atomic<bool> stop{false};
    std::shared_ptr<WatchRecord> record = std::make_shared<WatchRecord>(timers.now());
    base::rt::Runtime runtime{base::rt::RuntimeOptions{.workers = 2}};

    // One second on the clock; the ticker has stored and parked again after it.
    void second() {
        timers.advance(1s, [this] { ASSERT_TRUE(timers.wait_armed(1)); });
    }
};

TEST(StallTicker, StoresAtOnceThenEverySecondStandsStillWhileEveryWorkerIsBlockedAndStops) {
    log::ScopedCapture cap(log::Level::Trace);
    TickerRig rig;
    rig.clock.advance(7ms);
    (void)rig.runtime.spawn("halvern-stall-ticker", run_ticker(rig.record, rig.timers, rig.stop));
    ASSERT_TRUE(rig.timers.wait_armed(1));
    EXPECT_EQ(rig.record->tick_ms.load(), 7u);  // the first store waits for nothing
    for (int i = 0; i < 3; ++i) rig.second();
    EXPECT_EQ(rig.record->tick_ms.load(), 3007u);

    // Every worker held: the ticker's second passes and nothing runs it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::latch held(static_cast<std::ptrdiff_t>(rig.runtime.workers()));
    auto hold = [](std::latch& held, std::shared_future<void> released) -> base::rt::Awaitable<void> {
        held.count_down();
        released.wait();
        co_return;
    };
    for (std::size_t i = 0; i < rig.runtime.workers(); ++i) (void)rig.runtime.spawn("held", hold(held, released));
    held.wait();
    rig.timers.advance(10s);
    EXPECT_EQ(rig.timers.armed(), 0u);  // woken, waiting for a worker
    EXPECT_EQ(rig.record->tick_ms.load(), 3007u);
    release.set_value();
    ASSERT_TRUE(rig.timers.wait_armed(1));
    EXPECT_EQ(rig.record->tick_ms.load(), 13007u);

    rig.stop.store(true);
    rig.timers.advance(1s);
    ASSERT_TRUE(eventually([&] { return cap->count("stall watch: the runtime's ticker stops") == 1; }));
    EXPECT_EQ(cap->find("halvern_app_lib::stall_watch", "stall watch: the runtime's ticker stops").at(0).level,
              log::Level::Trace);
    EXPECT_EQ(rig.timers.armed(), 0u);
    EXPECT_EQ(rig.record->tick_ms.load(), 13007u);  // no store after the stop
}

platform::shell::App headless() {
    ::setenv("HALVERN_SHELL", "headless", 1);
    platform::shell::Builder builder;
    auto app = builder.build(platform::shell::Context{});
    if (!app) throw std::runtime_error(app.error().display());
    return std::move(*app);
}

struct Given {
    std::string thread;
    platform::shell::AppHandle* app = nullptr;
    std::shared_ptr<WatchRecord> record;
    core::step_watch::StepWatch steps;
    NudgeState nudges;
};

TEST(StallWatchStart, TheThreadGetsTheAppTheRecordAndTheStepsAndTheMainThreadsIdOnlyFromTheMainThread) {
    auto app = headless();
    base::ManualClock clock;
    base::rt::ManualTimers timers(clock);
    base::rt::Runtime runtime{base::rt::RuntimeOptions{.workers = 2}};
    auto steps = core::step_watch::make_step_watch(clock);
    for (bool main : {true, false}) {
        std::promise<Given> given;
        auto got = given.get_future();
        StallWatchSeams seams;
        seams.timers = &timers;
        seams.on_main_thread = [main] { return main; };
        seams.loop = [&given](platform::shell::AppHandle* a, base::rt::Executor, NudgeState nudges,
                              std::shared_ptr<WatchRecord> record, core::step_watch::StepWatch s, WorkerReader) {
            given.set_value(Given{base::current_thread_name(), a, std::move(record), std::move(s), nudges});
        };
        start_stall_watch(app.handle(), runtime.executor(), steps, {}, seams);
        ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
        Given g = got.get();
        EXPECT_EQ(g.thread, "halvern-stall-watch");
        EXPECT_EQ(g.app, &app.handle());
        EXPECT_EQ(g.steps, steps);
        EXPECT_EQ(g.record->epoch, clock.now());
        EXPECT_EQ(g.record->main_thread_id.load(), main ? static_cast<std::uint32_t>(::gettid()) : 0u);
        EXPECT_EQ(g.nudges.handed, 0u);
        EXPECT_FALSE(g.nudges.last_handed_at);
        // The ticker runs beside it and has made its first store.
        ASSERT_TRUE(timers.wait_armed(main ? 1 : 2));
    }
}

TEST(StallWatchStart, AThreadThatDoesNotStartIsOnlyWarnedAbout) {
    log::ScopedCapture cap;
    auto app = headless();
    base::ManualClock clock;
    base::rt::ManualTimers timers(clock);
    base::rt::Runtime runtime{base::rt::RuntimeOptions{.workers = 2}};
    StallWatchSeams seams;
    seams.timers = &timers;
    seams.start_thread = [](std::string, std::function<void()>) -> base::Result<void> {
        return base::fail(base::Error(std::make_error_code(std::errc::resource_unavailable_try_again)));
    };
    seams.loop = [](auto&&...) { ADD_FAILURE() << "no thread, no loop"; };
    start_stall_watch(app.handle(), runtime.executor(), core::step_watch::make_step_watch(clock), {}, seams);
    auto warned = cap->containing("stall watch: its thread did not start (");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, "halvern_app_lib::system");
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_NE(warned[0].message.find("); a hung window, runtime or orchestrator goes unsaid in the log, and the "
                                     "runtime is not nudged"),
              std::string::npos);
    ASSERT_TRUE(timers.wait_armed(1));  // the ticker runs on without a reader
}

}  // namespace
}  // namespace halvern::app::stall_watch

namespace halvern::app::stall_watch {
namespace {

// The real runtime's counters under the watch's looks (on the watch's own
// milliseconds): a worker held inside one handler is said, a parked one
// never, and the held one moves again once it is let go.
TEST(StallWorkers, OnTheRealRuntimeAHeldWorkerIsSaidAParkedOneNever) {
    log::ScopedCapture cap(log::Level::Trace);
    base::rt::Runtime runtime{base::rt::RuntimeOptions{.workers = 2}};
    std::promise<void> entered;
    std::promise<void> go;
    auto until_go = go.get_future().share();
    auto task = [](std::promise<void>& in, std::shared_future<void> until) -> base::rt::Awaitable<void> {
        in.set_value();
        until.wait();  // blocks its worker inside this one handler
        co_return;
    };
    auto held = runtime.spawn("held", task(entered, until_go));
    entered.get_future().wait();

    auto record = std::make_shared<WatchRecord>(base::Instant{});
    LookSeams seams;
    seams.hand_probe = [](std::uint64_t) -> base::Result<void> { return {}; };
    seams.workers = [&runtime] { return runtime.worker_samples(); };
    Watcher watcher(record, seams, 0);
    for (std::uint64_t t = 2000; t <= 8000; t += 2000) {
        record->tick_ms.store(t);
        watcher.look(t);
    }
    auto warned = cap->containing("has been inside one poll for about 6000 ms");
    ASSERT_EQ(warned.size(), 1u);
    const std::string index = warned[0].field_text("worker");
    EXPECT_EQ(cap->containing("async runtime worker").size(), 1u);  // the parked one never

    go.set_value();
    ASSERT_TRUE(held.blocking_join());
    // The task's end is seen before its worker publishes that it left the
    // handler, so look again until the worker's counters have moved.
    const std::string moved = "async runtime worker " + index + " moves again";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::uint64_t t = 10000; cap->containing(moved).empty() && std::chrono::steady_clock::now() < give_up;
         t += 2000) {
        record->tick_ms.store(t);
        watcher.look(t);
        if (cap->containing(moved).empty()) std::this_thread::yield();
    }
    EXPECT_EQ(cap->containing(moved).size(), 1u);
}

}  // namespace
}  // namespace halvern::app::stall_watch
