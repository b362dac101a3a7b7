/*
 * Runs blocking jobs on pool threads while a coroutine waits for the answer, and checks what
 * becomes of the value, the deadline, the undo, an exception and a stopped pool, then how the pool
 * itself grows. Channels and watches act as gates: a job blocks until the test lets it go, and
 * reports back so that the test knows how far it is. Most callers live on a ManualRuntime, which
 * makes progress when the test drives it, while the jobs run on real threads. So a test waits for
 * a job in real time but moves the caller's deadline by hand.
 */
#include "base/runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <system_error>

#include "base/log/capture_sink.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "base/runtime/runtime.hpp"
#include "base/thread.hpp"

namespace halvern::base::rt {
namespace {

using namespace std::chrono_literals;

// Something a late job opened, that its undo must close.
struct Handle {
    // Carries the number given through `go`, so a test can tell which value came back or was
    // undone.
    int id;
};

// The job holds `go` by reference, so the receiver must outlive the job, even when the caller has
// given up long before. `started` is sent from the pool thread, which proves that the job is past
// the queue and no longer just waiting for a thread.
Awaitable<Result<Handle>> open_slowly(BlockingPool& pool, Receiver<int>& go, Deadline deadline,
                                      Sender<int> undone, Sender<int> started) {
    // Named first: g++ 12 destroys a capturing lambda temporary twice when it
    // stands in a co_await expression.
    auto open = [&go, started]() mutable {
        (void)started.try_send(1);
        // If `go` closes without an item, the job still ends, with id -1.
        auto id = go.blocking_recv();  // blocks until the test lets it go
        return Handle{id.value_or(-1)};
    };
    auto close = [undone](Handle late) mutable { (void)undone.try_send(late.id); };
    co_return co_await spawn_blocking(pool, "open-device", std::move(open), deadline, std::move(close));
}

TEST(SpawnBlocking, GivesTheJobsValueOffTheWorkers) {
    Runtime runtime(RuntimeOptions{.workers = 2});
    auto job = [&runtime]() -> Awaitable<Result<std::string>> {
        co_return co_await spawn_blocking(runtime.blocking(), "read", [] {
            return std::string(on_runtime_worker() ? "on a worker " : "off the workers ") + current_thread_name();
        });
    };
    // Two results are nested here: the outer one says whether the task ran to its end, the inner
    // one whether the job gave a value.
    auto got = runtime.spawn("caller", job()).blocking_join();
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got);
    EXPECT_TRUE((*got)->starts_with("off the workers halvern-block-")) << **got;
}

TEST(SpawnBlocking, TheDeadlineEndsTheWaitAndALateValueIsUndone) {
    log::ScopedCapture logs;
    ManualRuntime sim;
    auto [go_tx, go_rx] = channel<int>(1);
    auto [undone_tx, undone_rx] = unbounded_channel<int>();
    auto [started_tx, started_rx] = unbounded_channel<int>();
    auto caller = sim.spawn("caller", open_slowly(sim.blocking(), go_rx, sim.timers().after(2s), undone_tx, started_tx));
    sim.run_until_idle();
    // The one armed timer is the caller's deadline, so the caller is parked on the answer.
    ASSERT_EQ(sim.timers().armed(), 1u);
    ASSERT_TRUE(started_rx.blocking_recv_for(10s));  // the job runs and blocks
    // Time moves only after the job has started: a job still queued when its deadline passes is
    // not run at all, and there would be nothing to undo.
    sim.advance(2s);
    auto end = caller.try_join();
    // Three layers: the task has ended, it ended without a panic, and its own result is an error.
    ASSERT_TRUE(end);
    ASSERT_TRUE(*end);
    ASSERT_FALSE(**end);
    EXPECT_EQ((*end)->error().code(), Errc::timed_out);
    EXPECT_EQ((*end)->error().code(), std::errc::timed_out);

    ASSERT_TRUE(go_tx.try_send(17));  // now the job finishes, too late
    // The undo runs on a real thread after the caller has gone, so this waits; the 17 given to
    // `go` comes back as the late handle's id.
    EXPECT_EQ(undone_rx.blocking_recv_for(10s), 17);
    EXPECT_EQ(logs->find("halvern_base::runtime",
                         "runtime: a blocking job finished after its caller gave up; undoing its result")
                  .size(),
              1u);
}

TEST(SpawnBlocking, AValueInTimeIsNotUndone) {
    ManualRuntime sim;
    auto [go_tx, go_rx] = channel<int>(1);
    auto [undone_tx, undone_rx] = unbounded_channel<int>();
    ASSERT_TRUE(go_tx.try_send(5));
    auto [started_tx, started_rx] = unbounded_channel<int>();
    auto caller = sim.spawn("caller", open_slowly(sim.blocking(), go_rx, sim.timers().after(2s), undone_tx, started_tx));
    { auto drop = std::move(undone_tx); }
    // The test's own `undone` sender is dropped just above, so that the channel can close once the
    // copies held by the caller and the undo are gone.
    auto end = caller.blocking_join(system_timers().after(1ms));
    // Nobody else drives the manual runtime, so the loop alternates: wait up to 1 ms of real time,
    // then run whatever the pool thread has posted. A single run_until_idle could come before the
    // job's answer.
    while (!end) {  // the job's answer is posted to the manual runtime
        sim.run_until_idle();
        end = caller.blocking_join(system_timers().after(1ms));
    }
    ASSERT_TRUE(*end);
    EXPECT_EQ((*end)->id, 5);
    // Stopping first lets the pool's threads finish and drop what they hold. Only then does
    // `closed` show that no undo was sent; while a sender lived, the answer would be `empty`.
    sim.blocking().stop();
    EXPECT_EQ(undone_rx.try_recv().error(), RecvError::closed);  // nothing undone
}

TEST(SpawnBlocking, AValueThatCameButWasNeverTakenIsUndone) {
    // These channels stand outside the inner block because they are read after the runtime is
    // destroyed, and the job refers to `go_rx`.
    auto [undone_tx, undone_rx] = unbounded_channel<int>();
    auto [go_tx, go_rx] = channel<int>(1);
    auto [sent_tx, sent_rx] = channel<int>(1);
    {
        ManualRuntime sim;
        // The lambda captures nothing: a coroutine's frame does not keep the lambda object alive,
        // so what the body needs is passed as parameters, which the frame holds.
        auto caller = [](BlockingPool& pool, Receiver<int>& go, Sender<int> sent,
                         Sender<int> undone) -> Awaitable<void> {
            // The job's captures go once its answer is sent: `sent` closing
            // tells the test so.
            auto job = [&go, sent = std::move(sent)] {
                (void)go.blocking_recv();
                return Handle{23};
            };
            auto undo = [undone](Handle late) mutable { (void)undone.try_send(late.id); };
            (void)co_await spawn_blocking(pool, "open-device", std::move(job), Deadline::never(), std::move(undo));
            ADD_FAILURE() << "the caller never runs again";
        };
        (void)sim.spawn("caller", caller(sim.blocking(), go_rx, std::move(sent_tx), undone_tx));
        // Runs the caller as far as submitting the job; from here on the manual runtime is not
        // driven again, so the answer can arrive but not be taken.
        sim.run_until_idle();  // parked on the answer
        ASSERT_TRUE(go_tx.try_send(1));
        EXPECT_EQ(sent_rx.blocking_recv_for(10s).error(), RecvError::closed);
        // The answer came, but the runtime goes before the caller takes it.
    }
    // No wait is needed: the runtime's destruction has already dropped the untaken answer and run
    // its undo, with the id 23 from the job.
    EXPECT_EQ(undone_rx.try_recv(), 23);
}

TEST(SpawnBlocking, AJobWhoseCallerGaveUpBeforeItStartedIsNotRun) {
    ManualRuntime sim;
    // At most one thread, so a job submitted behind a blocked one has to stay in the queue.
    BlockingPool pool(1, 1, "halvern-one");
    auto [release_tx, release_rx] = channel<int>(1);
    ASSERT_TRUE(pool.submit([&release_rx] { (void)release_rx.blocking_recv(); }));  // occupies the one thread
    std::atomic<bool> ran{false};
    auto caller = sim.spawn("caller", [](BlockingPool& p, std::atomic<bool>& r, Deadline d) -> Awaitable<Result<int>> {
        co_return co_await spawn_blocking(p, "queued", [&r] { r = true; return 1; }, d);
    }(pool, ran, sim.timers().after(1s)));
    // The deadline was made at the spawn, so one second ends the caller's wait while its job is
    // still behind the blocker.
    sim.advance(1s);
    ASSERT_TRUE(caller.try_join());
    auto [done_tx, done_rx] = oneshot<bool>();
    // Submitted after the queued job and before the release, so its answer shows that the queued
    // job's turn has come and gone.
    ASSERT_TRUE(pool.submit([done = std::move(done_tx)]() mutable { (void)done.send(true); }));
    ASSERT_TRUE(release_tx.try_send(0));
    EXPECT_EQ(done_rx.blocking_recv_for(10s), true);  // the pool's one thread went past the queued job
    EXPECT_FALSE(ran);
}

TEST(SpawnBlocking, AThrowingJobIsAPanicWithItsName) {
    std::vector<PanicInfo> panics;
    // The hook is process-wide and refers to the local `panics`, so the previous one is put back
    // before the first assertion that could leave the test early.
    auto previous = set_panic_hook([&](const PanicInfo& p) { panics.push_back(p); });
    BlockingPool pool(1, 1);
    auto got = block_on(spawn_blocking(pool, "parse-record", []() -> int { throw std::runtime_error("bad byte"); }));
    set_panic_hook(std::move(previous));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), Errc::panicked);
    ASSERT_EQ(panics.size(), 1u);
    // The report carries the job's name here, not the name of the pool thread that ran it.
    EXPECT_EQ(panics[0].thread, "parse-record");
    EXPECT_EQ(panics[0].message, "bad byte");
}

TEST(SpawnBlocking, AStoppedPoolRefusesTheJob) {
    BlockingPool pool(1, 1);
    pool.stop();
    EXPECT_FALSE(pool.submit([] {}));
    // The refused submit comes back as an error; otherwise block_on would wait for an answer that
    // no thread will send.
    auto got = block_on(spawn_blocking(pool, "late", [] { return 1; }));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), Errc::stopped);
}

TEST(BlockingPool, GrowsWhenEveryThreadIsBusy) {
    // Starts with one thread and may grow to four.
    BlockingPool pool(1, 4, "halvern-grow");
    Watch<bool> release(false);
    auto [started_tx, started_rx] = unbounded_channel<int>();
    for (int i = 0; i < 3; ++i) {
        // Each job holds its thread until the release. It looks at the value before it waits, so a
        // release that came first is not missed.
        ASSERT_TRUE(pool.submit([wait = release.subscribe(), started = started_tx, i]() mutable {
            (void)started.try_send(i);
            while (!wait.get()) (void)wait.blocking_changed();
        }));
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(started_rx.blocking_recv_for(10s));  // all three run at once
    // Three busy jobs bring three threads: the pool grows with demand and not straight to its
    // limit of four.
    EXPECT_EQ(pool.threads(), 3u);
    release.send(true);
    pool.stop();
    EXPECT_EQ(pool.threads(), 0u);
}

TEST(BlockingPool, AThreadTheSystemRefusesIsNotCounted) {
    log::ScopedCapture logs;
    std::atomic<int> allowed{1};
    auto start = [&allowed, real = detached_thread_starter()](std::string name,
                                                             std::function<void()> body) -> Result<void> {
        // fetch_sub gives the value before the subtraction: the first start sees 1 and goes
        // through, the second sees 0 and is refused, as are later ones, which see negative
        // numbers.
        if (allowed.fetch_sub(1) <= 0) return fail("Resource temporarily unavailable");
        return real(std::move(name), std::move(body));
    };
    {
        BlockingPool pool(1, 4, "halvern-scarce", start);
        // The pool starts its first thread in the constructor, which uses up the one allowed
        // start.
        ASSERT_EQ(pool.threads(), 1u);
        Watch<bool> release(false);
        auto [done_tx, done_rx] = unbounded_channel<int>();
        for (int i = 0; i < 2; ++i) {
            // The second submit still succeeds although its thread is refused: the job stays
            // queued for the thread that exists.
            ASSERT_TRUE(pool.submit([wait = release.subscribe(), done = done_tx, i]() mutable {
                while (!wait.get()) (void)wait.blocking_changed();
                (void)done.try_send(i);
            }));
        }
        EXPECT_EQ(pool.threads(), 1u);  // the second thread was refused
        release.send(true);
        EXPECT_EQ(done_rx.blocking_recv_for(10s), 0);
        EXPECT_EQ(done_rx.blocking_recv_for(10s), 1);  // the one thread ran both
        pool.stop();                                   // and stopping does not wait for the refused one
    }
    EXPECT_FALSE(logs->find("halvern_base::runtime", "runtime: a blocking thread could not be started").empty());

    BlockingPool none(1, 1, "halvern-none", [](std::string, std::function<void()>) -> Result<void> {
        return fail("Resource temporarily unavailable");
    });
    EXPECT_EQ(none.threads(), 0u);
    // With no thread at all the job could never run, so the caller gets `stopped` at once instead
    // of waiting forever.
    auto got = block_on(spawn_blocking(none, "orphan", [] { return 1; }));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), Errc::stopped);
}

}  // namespace
}  // namespace halvern::base::rt
