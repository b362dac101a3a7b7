#pragma once
// Blocking work kept off the runtime's workers: a pool of named threads
// ("halvern-block-K") for short blocking jobs, and `spawn_blocking`, which
// runs one with a deadline.
//
//   auto capture = co_await rt::spawn_blocking(pool, "capture-start",
//       [&] { return start_capture(options); },          // blocks
//       timers.after(budget),
//       [](Capture late) { late.stop(); });               // undo a late one
//
// When the deadline passes first the caller gets an Errc::timed_out error at
// once; the job is not interrupted (nothing can interrupt a blocking call)
// but finishes on its own, and the value it gives then goes to `undo` on the
// pool thread, so that what it started late is stopped or closed. A job whose
// caller gave up before a thread took it is not run at all. A caller that
// ends without taking a value that did come (cancelled, or dropped with its
// runtime) hands that value to `undo` too, on the thread that ends it.
//
// Like every coroutine here, spawn_blocking starts when it is first awaited.
// To start a job now and wait for it later (maybe more than once, each time
// with its own deadline), spawn it as a task and join that:
//
//   auto reading = rt::spawn(executor, "hw-fingerprint",
//                            rt::spawn_blocking(pool, "hw-fingerprint", read_fingerprint));
//   ...
//   auto fingerprint = co_await reading.join(timers.at(began + 2s));
//
// There the task takes the value in time, whatever its joiner does: a value
// nobody joins is destroyed with the task's handle, never undone, so give
// that form only values whose destructor is all the undoing they need.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "base/runtime/errors.hpp"
#include "base/thread.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/timers.hpp"

namespace halvern::base::rt {

class BlockingPool {
public:
    // `idle_threads` start at once and stay; when every thread is busy a job
    // starts another, up to `max_threads`, which leaves again after a while
    // without work. `name` prefixes the threads' names; `start` makes them
    // (a thread the system refuses is simply not there: the jobs wait for
    // the threads that are).
    explicit BlockingPool(std::size_t idle_threads = 2, std::size_t max_threads = 64,
                          std::string name = "halvern-block", ThreadStarter start = detached_thread_starter());
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `job` for a pool thread; false when the pool has stopped, or has
    // no thread and cannot start one (the job is dropped unrun). A job's
    // exception is reported as a panic of its thread.
    bool submit(std::move_only_function<void()> job);

    // Drops the jobs not started, waits for the running ones, and ends the
    // threads.
    void stop();

    [[nodiscard]] std::size_t threads() const;
    // Jobs queued or running: tests that drive a manual runtime wait for it
    // to reach zero before they call the runtime idle.
    [[nodiscard]] std::size_t busy() const;

private:
    void run_thread();
    bool start_thread_locked();

    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable gone_;
    std::queue<std::move_only_function<void()>> jobs_;
    std::string name_;
    ThreadStarter start_;
    std::size_t idle_target_;
    std::size_t max_threads_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t started_ = 0;
    bool stopping_ = false;
};

namespace detail {

struct NoUndo {
    template <class... A>
    void operator()(A&&...) const noexcept {}
};

Error blocking_timed_out(const std::string& name);
Error blocking_stopped(const std::string& name);
Error blocking_panicked(const std::string& name, std::exception_ptr failure);
void log_late_result(const std::string& name);

template <class R, class Undo>
void undo_late(Undo& undo, Result<R>&& late, const std::string& name) {
    if (!late) return;  // a failed job started nothing
    log_late_result(name);
    if constexpr (std::is_void_v<R>) {
        undo();
    } else {
        undo(std::move(*late));
    }
}

// Undoes an answer that came but was never taken, when the waiting frame
// ends early. The job undoes the answers that come after the close, so each
// is undone once, here or there.
template <class R, class Undo>
struct UndoUntaken {
    OneshotReceiver<Result<R>>& answer;
    std::shared_ptr<Undo> undo;
    const std::string& name;
    bool taken = false;

    UndoUntaken(OneshotReceiver<Result<R>>& a, std::shared_ptr<Undo> u, const std::string& n)
        : answer(a), undo(std::move(u)), name(n) {}
    UndoUntaken(const UndoUntaken&) = delete;
    UndoUntaken& operator=(const UndoUntaken&) = delete;
    ~UndoUntaken() {
        if (taken) return;
        answer.close();
        if (auto came = answer.try_recv()) undo_late<R>(*undo, std::move(*came), name);
    }
};

template <class F, class R = std::invoke_result_t<F&>>
Result<R> run_job(F& job, const std::string& name) {
    try {
        if constexpr (std::is_void_v<R>) {
            job();
            return {};
        } else {
            return job();
        }
    } catch (...) {
        return std::unexpected(blocking_panicked(name, std::current_exception()));
    }
}

}  // namespace detail

// Runs `job` on the pool and waits for its value until `deadline`. Errors:
// Errc::timed_out, Errc::panicked (the job threw; reported as a panic under
// `name`), Errc::stopped (the pool stopped first). `undo` takes a value that
// came too late (no argument for a job that gives nothing); it must not
// throw.
template <class F, class Undo = detail::NoUndo, class R = std::invoke_result_t<F&>>
Awaitable<Result<R>> spawn_blocking(BlockingPool& pool, std::string name, F job,
                                    Deadline deadline = Deadline::never(), Undo undo = {}) {
    auto ends = oneshot<Result<R>>();
    OneshotSender<Result<R>> reply = std::move(ends.first);
    OneshotReceiver<Result<R>> answer = std::move(ends.second);
    auto shared_undo = std::make_shared<Undo>(std::move(undo));
    bool queued = pool.submit([reply = std::move(reply), job = std::move(job), undo = shared_undo,
                               name]() mutable {
        if (reply.is_closed()) return;  // the caller gave up before we started
        Result<R> out = detail::run_job(job, name);
        auto refused = reply.send(std::move(out));
        if (!refused) detail::undo_late<R>(*undo, std::move(refused.error()), name);
    });
    if (!queued) co_return std::unexpected(detail::blocking_stopped(name));
    detail::UndoUntaken<R, Undo> untaken(answer, shared_undo, name);
    auto r = co_await answer.recv(deadline);
    untaken.taken = true;
    if (r) co_return std::move(*r);
    if (r.error() == RecvError::timed_out) {
        answer.close();
        if (auto just_in = answer.try_recv()) co_return std::move(*just_in);
        co_return std::unexpected(detail::blocking_timed_out(name));
    }
    co_return std::unexpected(detail::blocking_stopped(name));
}

}  // namespace halvern::base::rt
