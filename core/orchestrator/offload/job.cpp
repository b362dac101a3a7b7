/*
 * Runs a blocking body on its own thread, or in place when no thread can be made, while an async
 * watch warns about it and at last gives it up. `run_blocking_job` puts the body and its guard in
 * a slot, starts the thread and spawns the watch; the guard settles the counts, logs the end and
 * sends the done signal. Thread and watch meet in one atomic state: whichever moves it from
 * Running first decides whether the job was abandoned.
 */
#include "core/orchestrator/offload/job.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/in_place.hpp"
#include "base/runtime/task.hpp"

namespace halvern::core::offload {

namespace {

// The end of one job, run exactly once after its body, also after a panic.
struct JobGuard {
    std::shared_ptr<OffloadBook> book;
    // Not owned, so the timers must live until the job ends, however long its body hangs.
    base::rt::Timers* timers;
    std::shared_ptr<const JobInfo> info;
    SharedState state;
    base::Instant started;
    std::unique_ptr<DoneSignal> done;

    void end(bool panicked) {
        auto took = timers->now() - started;
        const JobInfo& job = *info;
        // One exchange both makes the state final and tells whether the watch was there first.
        // With a separate load and store, a mark set between them would be missed and the
        // abandoned count would stay one too high.
        bool was_abandoned = state->exchange(JobState::Finished, std::memory_order_acq_rel) == JobState::Abandoned;
        std::size_t abandoned = 0;
        if (was_abandoned) abandoned = book->give_back_abandoned(job.what);
        // A panic takes precedence in the log even for an abandoned or late job; the abandoned
        // count has been given back by now either way.
        if (panicked) {
            HLOG_WARN(kTarget, "blocking job panicked", {"session", job.session}, {"what", job.what},
                      {"why", job.why}, {"took_ms", whole_ms(took)});
        } else if (was_abandoned) {
            HLOG_WARN(kTarget,
                      "blocking job finished after all, after it was given up as stuck (its thread is free again)",
                      {"session", job.session}, {"what", job.what}, {"why", job.why}, {"took_ms", whole_ms(took)},
                      {"abandoned", abandoned});
        } else if (took < kJobWarnAfter) {
            HLOG_DEBUG(kTarget, "blocking job done", {"session", job.session}, {"what", job.what}, {"why", job.why},
                       {"took_ms", whole_ms(took)});
        } else {
            HLOG_WARN(kTarget, "blocking job finished late (it was said stuck)", {"session", job.session},
                      {"what", job.what}, {"why", job.why}, {"took_ms", whole_ms(took)});
        }
        // Lowered before the done signal goes out, so whoever wakes on the signal and reads the
        // tally no longer finds this job in it.
        book->running_jobs.count(job.what, false);
        done->send(true);
        done.reset();
    }
};

// The body and its guard, taken once by whichever side runs them.
struct JobSlot {
    std::mutex mutex;
    std::optional<std::pair<std::function<void()>, JobGuard>> job;

    std::optional<std::pair<std::function<void()>, JobGuard>> take() {
        std::lock_guard lock(mutex);
        // `exchange` leaves the optional empty; a plain move would leave it engaged, and a second
        // taker would run a moved-from job.
        return std::exchange(job, std::nullopt);
    }
};

void run_slot(JobSlot& slot) {
    // Taken out first so that the mutex is not held while the body runs. What the body captured is
    // destroyed when this function returns, which is after `end` has sent the done signal.
    auto job = slot.take();
    if (!job) return;
    try {
        job->first();
    } catch (...) {
        job->second.end(true);
        throw;  // the thread's edge reports the panic
    }
    job->second.end(false);
}

// True once the job is done, false if the deadline passes first. Any other error goes back to the
// loop's condition, where a closed signal counts as done; a job that finished before the first
// wait is caught there too.
base::rt::Awaitable<bool> wait_done(DoneReceiver& done, base::rt::Deadline deadline) {
    while (!is_done(done)) {
        auto r = co_await done.changed(deadline);
        if (!r && r.error() == base::rt::RecvError::timed_out) co_return false;
    }
    co_return true;
}

}  // namespace

// Returns without waiting when a thread was made; otherwise the body has already ended by the
// return. `what` and `why` are kept as views for the life of the job, so they must refer to static
// text.
TeardownHandle run_blocking_job(const Offload& offload, std::string session, std::string_view what,
                                std::string_view why, std::function<void()> body) {
    auto& timers = offload.clock();
    auto info = std::make_shared<const JobInfo>(JobInfo{std::move(session), what, why});
    auto state = std::make_shared<std::atomic<JobState>>(JobState::Running);
    auto done = std::make_unique<DoneSignal>(false);
    // Both receivers are made now because `done` moves into the guard below.
    TeardownHandle handle{info, done->subscribe()};
    auto watch_end = done->subscribe();
    base::Instant started = timers.now();
    auto slot = std::make_shared<JobSlot>();
    slot->job.emplace(std::move(body), JobGuard{offload.book, &timers, info, state, started, std::move(done)});

    // Counted before the start because the thread may finish before `start` returns: its decrement
    // would be dropped at zero, and an increment coming afterwards would never be taken back.
    offload.book->running_jobs.count(what, true);
    // The lambda shares the slot instead of owning the body, so after a failed start the body is
    // still there to be run below.
    auto made = offload.start(offload_thread_name(what), [slot] { run_slot(*slot); });
    if (made) {
        HLOG_DEBUG(kTarget, "blocking job handed to its own thread", {"session", info->session}, {"what", what},
                   {"why", why});
        spawn_stuck_watch(offload, info, std::move(watch_end), state, started, kJobWarnAfter, kJobStuckAfter);
        return handle;
    }
    HLOG_WARN(kTarget,
              "blocking job: no thread could be made (" + made.error().display() + "); running it here, off the worker",
              {"session", info->session}, {"what", what}, {"why", why});
    // No watch on this path: the caller itself waits for the body, and the returned handle's
    // signal is already done.
    base::rt::block_in_place([&] { base::run_guarded([&] { run_slot(*slot); }); });
    return handle;
}

void spawn_stuck_watch(const Offload& offload, std::shared_ptr<const JobInfo> info, DoneReceiver done,
                       SharedState state, base::Instant started, base::Duration warn_after,
                       base::Duration stuck_after) {
    auto here = base::rt::runtime_here();
    // The watch is a task and needs a runtime on the calling thread. Without one the job still
    // runs, but it is never marked abandoned, however long it takes.
    if (!here) {
        HLOG_DEBUG(kTarget, "blocking job: no async runtime here to watch it; its own line says when it ends",
                   {"session", info->session}, {"what", info->what}, {"why", info->why});
        return;
    }
    base::rt::Timers& timers = offload.timers != nullptr ? *offload.timers : *here->timers;
    // Built before the spawn, whose arguments move `info` away.
    std::string name = "stuck-watch-" + std::string(info->what);
    (void)base::rt::spawn(here->executor, std::move(name),
                          watch_stuck_job(offload.book, timers, std::move(info), std::move(done), std::move(state),
                                          started, warn_after, stuck_after));
}

// Both bounds count from `started`, not from one another: with bounds of 10 s and 60 s, the second
// wait lasts at most 50 s more. The shared pointers are taken by value and live in the coroutine's
// frame, but `timers` is a reference and must outlive the task.
base::rt::Awaitable<void> watch_stuck_job(std::shared_ptr<OffloadBook> book, base::rt::Timers& timers,
                                          std::shared_ptr<const JobInfo> info, DoneReceiver done, SharedState state,
                                          base::Instant started, base::Duration warn_after,
                                          base::Duration stuck_after) {
    const JobInfo& job = *info;
    // When the warning would not come before the error, it is left out and only the error bound is
    // waited for.
    if (warn_after < stuck_after) {
        if (co_await wait_done(done, timers.at(base::rt::saturating_add(started, warn_after)))) co_return;
        HLOG_WARN(kTarget,
                  "blocking job still not done: something it waits on is stuck (its thread is left to it; "
                  "everything else carries on)",
                  {"session", job.session}, {"what", job.what}, {"why", job.why},
                  {"waited_ms", whole_ms(timers.now() - started)}, {"running", book->running_jobs.of(job.what)});
    }
    if (co_await wait_done(done, timers.at(base::rt::saturating_add(started, stuck_after)))) co_return;
    // Counted before the mark, because a thread that finds the mark gives one back at once; on a
    // count of zero that would be dropped, and this entry would then stay for good.
    book->count_abandoned(job.what);
    auto expected = JobState::Running;
    // Succeeds only from Running. If the thread reached Finished first, it saw no mark and gave
    // nothing back, so the other branch must undo the count.
    if (state->compare_exchange_strong(expected, JobState::Abandoned, std::memory_order_acq_rel)) {
        HLOG_ERROR(kTarget,
                   "blocking job stuck: still not done; its thread is abandoned to it (a restart of the app frees "
                   "it; `abandoned`: such threads in the process now)",
                   {"session", job.session}, {"what", job.what}, {"why", job.why},
                   {"waited_ms", whole_ms(timers.now() - started)}, {"running", book->running_jobs.of(job.what)},
                   {"abandoned", book->abandoned_count.load(std::memory_order_acquire)});
    } else {
        (void)book->give_back_abandoned(job.what);
        HLOG_DEBUG(kTarget, "blocking job finished just at its error bound", {"session", job.session},
                   {"what", job.what}, {"why", job.why});
    }
}

}  // namespace halvern::core::offload
