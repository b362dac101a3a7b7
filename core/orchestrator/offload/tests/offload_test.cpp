#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/log/capture_sink.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/gate.hpp"
#include "core/orchestrator/offload/book.hpp"
#include "core/orchestrator/offload/job.hpp"
#include "core/orchestrator/offload/step.hpp"

namespace halvern::core::offload {
namespace {

using namespace std::chrono_literals;
using base::testing::eventually;

// A body that blocks until the test lets it go.
using Latch = base::testing::Gate;

struct Fixture {
    base::rt::ManualRuntime sim;
    std::shared_ptr<OffloadBook> book = std::make_shared<OffloadBook>();
    Offload offload{book, base::detached_thread_starter(base::kDefaultThreadStack), &sim.timers()};
    log::ScopedCapture logs;

    std::size_t count(std::string_view message) { return logs->count(message); }
    // Runs the runtime until `done` holds (real threads report when they report).
    template <class Done>
    bool settle_until(Done done) {
        return eventually([&] {
            sim.run_until_idle();
            return done();
        });
    }
};

TEST(Tally, CountsByNameAndNeverBelowZero) {
    Tally tally;
    count_running_job(tally, "input-end", false);
    EXPECT_FALSE(tally.knows("input-end"));
    EXPECT_EQ(tally_count(tally, "input-end"), 0u);
    count_running_job(tally, "input-end", true);
    count_running_job(tally, "input-end", true);
    count_running_job(tally, "capture-stop", true);
    EXPECT_EQ(tally_count(tally, "input-end"), 2u);
    for (int i = 0; i < 3; ++i) count_running_job(tally, "input-end", false);
    EXPECT_EQ(tally_count(tally, "input-end"), 0u);
    EXPECT_TRUE(tally.knows("input-end"));  // the pair stays with count 0
    EXPECT_EQ(tally_count(tally, "capture-stop"), 1u);
    EXPECT_EQ(offload_thread_name("input-open"), "hlv-input-open");
    EXPECT_EQ(whole_ms(1999999us), 1999u);
}

// A job that takes `took` on the manual clock: which end line it gets, and
// what the watch said on the way.
struct JobRow {
    base::Duration took;
    const char* end_line;
    bool warned;
    bool abandoned;
    bool watch_first;  // at the last instant the watch's deadline fires before the body returns
};

TEST(BlockingJob, EndLinesAndTheWatchAlongTheJobsClock) {
    const JobRow rows[] = {
        {4900ms, "blocking job done", false, false, true},
        {5000ms, "blocking job finished late (it was said stuck)", false, false, false},
        {12s, "blocking job finished late (it was said stuck)", true, false, true},
        {30s, "blocking job finished after all, after it was given up as stuck (its thread is free again)", true,
         true, true},
        {45s, "blocking job finished after all, after it was given up as stuck (its thread is free again)", true,
         true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(base::to_ms(row.took));
        Fixture f;
        Latch latch;
        // The clock moves to just before the end; the body's return is what
        // ends it, so at 5.0 s the watch has not spoken yet.
        auto handle = f.sim.run([&]() -> base::rt::Awaitable<TeardownHandle> {
            co_return run_blocking_job(f.offload, "s1", "input-end", "-", [&latch] { latch.wait(); });
        }());
        EXPECT_EQ(tally_count(f.book->running_jobs, "input-end"), 1u);
        EXPECT_EQ(f.count("blocking job handed to its own thread"), 1u);
        f.sim.advance(row.took - 1ms);
        if (row.watch_first) {
            f.sim.advance(1ms);
        } else {
            f.sim.clock().advance(1ms);
        }
        auto warn = f.logs->containing("blocking job still not done");
        EXPECT_EQ(!warn.empty(), row.warned);
        if (!warn.empty()) {
            EXPECT_EQ(warn[0].field_text("running"), "1");
        }
        if (row.abandoned) {
            EXPECT_EQ(f.book->abandoned_count.load(), 1u);
            EXPECT_EQ(tally_count(f.book->abandoned_jobs, "input-end"), 1u);
            auto stuck = f.logs->containing("blocking job stuck");
            ASSERT_EQ(stuck.size(), 1u);
            EXPECT_EQ(stuck[0].field_text("abandoned"), "1");
        }
        latch.open();
        ASSERT_TRUE(f.settle_until([&] { return handle.finished(); }));
        auto end = f.logs->containing(row.end_line);
        ASSERT_EQ(end.size(), 1u);
        EXPECT_EQ(end[0].field_text("took_ms"), std::to_string(base::to_ms(row.took)));
        EXPECT_EQ(end[0].field_text("why"), "-");
        if (row.abandoned) {
            EXPECT_EQ(end[0].field_text("abandoned"), "0");
        }
        EXPECT_EQ(f.book->abandoned_count.load(), 0u);
        EXPECT_EQ(tally_count(f.book->abandoned_jobs, "input-end"), 0u);
        EXPECT_EQ(tally_count(f.book->running_jobs, "input-end"), 0u);
        // Nothing more is said once the job is done.
        auto lines = f.logs->records().size();
        f.sim.advance(60s);
        EXPECT_EQ(f.logs->records().size(), lines);
    }
}

// The other order of the race at the error bound: the thread has marked
// itself finished but its done signal is not up when the watch counts.
TEST(BlockingJob, AWatchWhoseMarkFailsTakesItsCountBack) {
    Fixture f;
    auto info = std::make_shared<const JobInfo>(JobInfo{"s1", "release-all", "kill switch"});
    auto state = std::make_shared<std::atomic<JobState>>(JobState::Finished);
    DoneSignal done(false);
    auto started = f.sim.timers().now();
    auto watch = f.sim.spawn("watch", watch_stuck_job(f.book, f.sim.timers(), info, done.subscribe(), state, started,
                                                      kJobWarnAfter, kJobStuckAfter));
    f.sim.advance(30s);
    ASSERT_TRUE(watch.try_join());
    EXPECT_EQ(f.count("blocking job finished just at its error bound"), 1u);
    EXPECT_TRUE(f.logs->containing("blocking job stuck").empty());
    EXPECT_EQ(f.book->abandoned_count.load(), 0u);
    EXPECT_EQ(tally_count(f.book->abandoned_jobs, "release-all"), 0u);
}

TEST(BlockingJob, WithoutAThreadItRunsInPlaceAndUnwatched) {
    Fixture f;
    f.offload.start = [](std::string, std::function<void()>) -> base::Result<void> {
        return base::fail(base::Error(std::make_error_code(std::errc::resource_unavailable_try_again)));
    };
    bool ran = false;
    auto handle = f.sim.run([&]() -> base::rt::Awaitable<TeardownHandle> {
        co_return run_blocking_job(f.offload, "s1", "capture-stop", "-", [&ran] { ran = true; });
    }());
    EXPECT_TRUE(ran);
    EXPECT_TRUE(handle.finished());
    EXPECT_EQ(f.logs->containing("blocking job: no thread could be made (").size(), 1u);
    EXPECT_EQ(f.count("blocking job done"), 1u);
    EXPECT_EQ(tally_count(f.book->running_jobs, "capture-stop"), 0u);
    f.sim.advance(60s);
    EXPECT_TRUE(f.logs->containing("blocking job still not done").empty());
    EXPECT_TRUE(f.logs->containing("blocking job stuck").empty());
}

TEST(BlockingJob, OffAnyRuntimeNobodyWatchesIt) {
    Fixture f;
    Latch latch;
    auto handle = run_blocking_job(f.offload, "s1", "input-close", "-", [&latch] { latch.wait(); });
    EXPECT_EQ(f.count("blocking job: no async runtime here to watch it; its own line says when it ends"), 1u);
    f.sim.advance(60s);
    latch.open();
    ASSERT_TRUE(eventually([&] { return handle.finished(); }));
    EXPECT_EQ(f.count("blocking job finished late (it was said stuck)"), 1u);
    EXPECT_TRUE(f.logs->containing("blocking job stuck").empty());
}

TEST(BlockingJob, APanickingBodyStillEndsItsBookkeeping) {
    Fixture f;
    auto handle = f.sim.run([&]() -> base::rt::Awaitable<TeardownHandle> {
        co_return run_blocking_job(f.offload, "s1", "input-end", "-", [] { throw std::runtime_error("driver"); });
    }());
    ASSERT_TRUE(f.settle_until([&] { return handle.finished(); }));
    EXPECT_EQ(f.count("blocking job panicked"), 1u);
    EXPECT_EQ(tally_count(f.book->running_jobs, "input-end"), 0u);
    EXPECT_TRUE(handle.done.get());
}

// --- steps -----------------------------------------------------------------

using Outcome = StepOutcome<int>;

struct StepRun {
    Fixture& f;
    Latch latch;
    std::atomic<int> undone{0};
    base::rt::JoinHandle<Outcome> task;

    StepRun(Fixture& fx, base::Duration limit) : f(fx) {
        task = f.sim.spawn("start", offload_blocking_step<int>(
                                        f.offload, "s1", "make-encoder", limit,
                                        [this] {
                                            latch.wait();
                                            return 7;
                                        },
                                        [this](int v) { undone += v; }));
        f.sim.run_until_idle();
    }
    std::optional<Outcome> ended;

    // A join hands the task's end over once: it is kept for the reads after.
    std::optional<Outcome> outcome() {
        if (!ended) {
            auto end = task.try_join();
            if (end && *end) ended = **end;
        }
        return ended;
    }
};

TEST(BlockingStep, TheLeastLimitAndTheSlowLine) {
    struct Row {
        base::Duration limit;
        base::Duration took;
        Outcome::Kind kind;
        const char* line;
    };
    const Row rows[] = {
        {49ms, 0ms, Outcome::Kind::Failed, "blocking step skipped: the start's time budget is used up by the steps before it"},
        {50ms, 0ms, Outcome::Kind::Done, "blocking step done"},
        {10s, 999ms, Outcome::Kind::Done, "blocking step done"},
        {10s, 1000ms, Outcome::Kind::Done, "blocking step done, slowly"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(base::to_ms(row.limit) * 10000 + base::to_ms(row.took));
        Fixture f;
        StepRun step(f, row.limit);
        f.sim.advance(row.took);
        if (row.kind == Outcome::Kind::Failed) {
            auto out = step.outcome();
            ASSERT_TRUE(out);
            EXPECT_EQ(out->failure, "make-encoder: no time left in the start's budget");
            EXPECT_FALSE(f.book->running_jobs.knows("make-encoder"));
            step.latch.open();
        } else {
            EXPECT_EQ(tally_count(f.book->running_jobs, "make-encoder"), 1u);
            step.latch.open();
            ASSERT_TRUE(f.settle_until([&] { return step.outcome().has_value(); }));
            EXPECT_EQ(step.outcome()->value, 7);
            ASSERT_TRUE(eventually([&] { return tally_count(f.book->running_jobs, "make-encoder") == 0; }));
        }
        EXPECT_EQ(step.outcome()->kind, row.kind);
        EXPECT_EQ(f.count(row.line), 1u);
        if (std::string(row.line) == "blocking step done, slowly") {
            EXPECT_EQ(f.logs->find(log::Level::Info, row.line)[0].field_text("limit_ms"), "10000");
        }
        EXPECT_EQ(step.undone.load(), 0);
    }
}

// A value that is there when the deadline fires is the caller's; nothing is undone.
TEST(BlockingStep, AValueReadyWithTheDeadlineIsDone) {
    Fixture f;
    StepRun step(f, 2s);
    f.sim.timers().advance(2s);  // the deadline fires; the task has not run yet
    step.latch.open();
    ASSERT_TRUE(eventually([&] { return tally_count(f.book->running_jobs, "make-encoder") == 0; }));
    f.sim.run_until_idle();
    auto out = step.outcome();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->kind, Outcome::Kind::Done);
    EXPECT_EQ(step.undone.load(), 0);
    EXPECT_TRUE(f.logs->containing("given up").empty());
}

// A step given up at 1 s whose value comes at 10 s or at 40 s.
TEST(BlockingStep, LateValuesAreUndoneByTheStepsThread) {
    for (auto late : {10s, 40s}) {
        SCOPED_TRACE(late.count());
        Fixture f;
        StepRun step(f, 1s);
        f.sim.advance(1s);
        auto out = step.outcome();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->kind, Outcome::Kind::GivenUp);
        EXPECT_EQ(f.logs->containing("blocking step did not return in time; given up").size(), 1u);
        f.sim.advance(late - 1s);
        bool abandoned = late > 30s;
        EXPECT_EQ(f.book->abandoned_count.load(), abandoned ? 1u : 0u);
        EXPECT_EQ(f.logs->containing("blocking job stuck").size(), abandoned ? 1u : 0u);
        EXPECT_TRUE(f.logs->containing("blocking job still not done").empty());  // a given-up step gets no warning
        step.latch.open();
        ASSERT_TRUE(eventually([&] { return tally_count(f.book->running_jobs, "make-encoder") == 0; }));
        EXPECT_EQ(step.undone.load(), 7);
        EXPECT_EQ(f.count("blocking step finished after its caller gave up waiting; undoing it"), 1u);
        auto after_all = f.logs->containing("blocking step (and its undo) finished after all");
        ASSERT_EQ(after_all.size(), abandoned ? 1u : 0u);
        if (abandoned) {
            EXPECT_EQ(after_all[0].field_text("abandoned"), "0");
        }
        EXPECT_EQ(f.book->abandoned_count.load(), 0u);
        EXPECT_EQ(tally_count(f.book->abandoned_jobs, "make-encoder"), 0u);
        f.sim.advance(60s);
    }
}

// A step's thread that dies by a panic after it was abandoned gives the
// abandonment back, as a job does; else the start's refusal counts it for good.
TEST(BlockingStep, AnAbandonedStepThatPanicsGivesItsAbandonmentBack) {
    Fixture f;
    Latch latch;
    auto task = f.sim.spawn("start", offload_blocking_step<int>(
                                         f.offload, "s1", "input-open", 1s,
                                         [&latch]() -> int {
                                             latch.wait();
                                             throw std::runtime_error("driver");
                                         },
                                         [](int) {}));
    f.sim.advance(30s);
    EXPECT_EQ(f.book->abandoned_count.load(), 1u);
    EXPECT_EQ(tally_count(f.book->abandoned_jobs, "input-open"), 1u);
    latch.open();
    ASSERT_TRUE(eventually([&] { return tally_count(f.book->running_jobs, "input-open") == 0; }));
    EXPECT_EQ(f.book->abandoned_count.load(), 0u);
    EXPECT_EQ(tally_count(f.book->abandoned_jobs, "input-open"), 0u);
}

TEST(BlockingStep, NoThreadOrAPanicLeavesTheCountAsItWas) {
    {
        Fixture f;
        f.offload.start = [](std::string, std::function<void()>) -> base::Result<void> {
            return base::fail(base::Error(std::make_error_code(std::errc::resource_unavailable_try_again)));
        };
        StepRun step(f, 1s);
        auto out = step.outcome();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->kind, Outcome::Kind::Failed);
        EXPECT_TRUE(out->failure.starts_with("no thread for make-encoder: "));
        EXPECT_EQ(tally_count(f.book->running_jobs, "make-encoder"), 0u);
        step.latch.open();
    }
    {
        Fixture f;
        f.offload.start = [](std::string, std::function<void()>) -> base::Result<void> {
            throw std::runtime_error("thread creation");
        };
        EXPECT_THROW(f.sim.run(offload_blocking_step<int>(f.offload, "s1", "input-open", 1s, [] { return 1; },
                                                           [](int) {})),
                     std::runtime_error);
        EXPECT_EQ(tally_count(f.book->running_jobs, "input-open"), 0u);
    }
    {
        Fixture f;
        auto task = f.sim.spawn("start", offload_blocking_step<int>(
                                             f.offload, "s1", "capture-start", 1s,
                                             []() -> int { throw std::runtime_error("driver"); }, [](int) {}));
        ASSERT_TRUE(f.settle_until([&] { return task.try_join().has_value(); }));
    }
}

}  // namespace
}  // namespace halvern::core::offload
