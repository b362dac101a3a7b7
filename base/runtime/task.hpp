#pragma once
// Tasks: coroutines, each on a strand of its own, so a task's state needs no
// lock. An exception that escapes a task is caught at its edge and reported
// as a panic under the task's name; the task's join handle then says it
// panicked.
//
//   auto handle = rt::spawn(executor, "halvern-relay", relay.run());
//   ...
//   Result<void> end = co_await handle.join();   // or handle.blocking_join()
//
// Dropping a handle detaches the task.
//
// A task that shares its spawner's state (a reader feeding its owner, say)
// starts on the spawner's own strand instead, with the same panic handling:
//
//   rt::spawn_on(co_await asio::this_coro::executor, "halvern-reader", read(socket));

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/runtime/errors.hpp"
#include "base/runtime/oneshot.hpp"

namespace halvern::base::rt {

using Executor = boost::asio::any_io_executor;

namespace detail {
// Starts `body` on a new strand of `executor`'s context (a strand given is
// unwrapped first, so a task spawned from a task gets a strand of its own).
void spawn_on_strand(const Executor& executor, Awaitable<void> body);
// Starts `body` on `executor` itself.
void spawn_on_executor(const Executor& executor, Awaitable<void> body);
// Reports the panic of task `name` and gives the error its handle shows.
Error task_panicked(const std::string& name, std::exception_ptr failure);
Error task_dropped();
Error task_still_running();
// Runs `body` on a fresh io_context on the calling thread until it ends;
// rethrows what escapes it.
void block_on_erased(Awaitable<void> body);

template <class T>
Awaitable<void> run_task(std::string name, Awaitable<T> body, OneshotSender<Result<T>> done) {
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            (void)done.send(Result<void>{});
        } else {
            T value = co_await std::move(body);
            (void)done.send(Result<T>(std::move(value)));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) (void)done.send(std::unexpected(task_panicked(name, failure)));
}

template <class T>
Awaitable<void> store_into(Awaitable<T> body, std::optional<T>& out) {
    out.emplace(co_await std::move(body));
}
}  // namespace detail

template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(OneshotReceiver<Result<T>> done) : done_(std::move(done)) {}

    // How the task ended: its value, or an error with code Errc::panicked
    // (the exception's text) or Errc::stopped (the runtime dropped it).
    Awaitable<Result<T>> join() { return join(Deadline::never()); }
    // Errc::timed_out when the deadline comes first; the handle stays usable.
    Awaitable<Result<T>> join(Deadline deadline) { co_return ended(co_await done_.recv(deadline)); }
    Result<T> blocking_join() { return blocking_join(Deadline::never()); }
    Result<T> blocking_join(Deadline deadline) { return ended(done_.blocking_recv(deadline)); }
    // How it ended, when it has; none while it runs.
    std::optional<Result<T>> try_join() {
        auto r = done_.try_recv();
        if (r) return std::move(*r);
        if (r.error() == RecvError::empty) return std::nullopt;
        return Result<T>(std::unexpected(detail::task_dropped()));
    }

private:
    static Result<T> ended(std::expected<Result<T>, RecvError> r) {
        if (r) return std::move(*r);
        if (r.error() == RecvError::timed_out) return std::unexpected(detail::task_still_running());
        return std::unexpected(detail::task_dropped());
    }

    OneshotReceiver<Result<T>> done_;
};

// Starts `task`, named `name` for panics and logs, on its own strand.
template <class T>
JoinHandle<T> spawn(const Executor& executor, std::string name, Awaitable<T> task) {
    auto [done, handle] = oneshot<Result<T>>();
    detail::spawn_on_strand(executor, detail::run_task<T>(std::move(name), std::move(task), std::move(done)));
    return JoinHandle<T>(std::move(handle));
}

// Starts `task`, named `name` for panics and logs, on `strand` itself: it
// never runs at the same time as the other tasks of that strand, so it may
// share their state.
template <class T>
JoinHandle<T> spawn_on(const Executor& strand, std::string name, Awaitable<T> task) {
    auto [done, handle] = oneshot<Result<T>>();
    detail::spawn_on_executor(strand, detail::run_task<T>(std::move(name), std::move(task), std::move(done)));
    return JoinHandle<T>(std::move(handle));
}

// Runs `task` to its end on the calling thread (tests, start-up code on the
// main thread) and gives its value; rethrows what escapes it. Tasks it spawns
// on its executor run with it and are dropped when it ends. Never call it on
// a runtime worker.
template <class T>
T block_on(Awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        detail::block_on_erased(std::move(task));
    } else {
        std::optional<T> out;
        detail::block_on_erased(detail::store_into<T>(std::move(task), out));
        return std::move(*out);
    }
}

}  // namespace halvern::base::rt
