#pragma once
// A task that may be told to stop, from any thread:
//
//   auto upload = rt::spawn_stoppable(executor, "halvern-upload", send(job));
//   ...
//   upload.stop.request();                          // the owner changed its mind
//   Result<void> end = co_await upload.handle.join();  // Errc::stopped
//
// A task asked before it ran never runs (its frame, arguments and all, is
// destroyed unrun). A task waiting ends at that wait: the wait throws
// boost::system::system_error (operation_aborted) and its frames unwind,
// so what they hold closes as on any other way out (a transfer aborts, a
// guard answers). A task running ends at its next wait. A task that has
// ended is left alone. The request reaches the task through its
// coroutine's cancellation slot, on its own strand.

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/runtime/strand_of_task.hpp"
#include "base/runtime/task.hpp"

namespace halvern::base::rt {

namespace detail {

struct StopState {
    explicit StopState(Executor on) : strand(std::move(on)) {}

    Executor strand;
    boost::asio::cancellation_signal signal;  // emitted on `strand` only
    std::atomic<bool> requested{false};
    std::atomic<bool> ended{false};
};

// Marks the task ended however its frame goes: run to its end, or dropped
// with the runtime unrun.
class EndMark {
public:
    explicit EndMark(std::shared_ptr<StopState> state) : state_(std::move(state)) {}
    EndMark(EndMark&& other) noexcept : state_(std::move(other.state_)) {}
    EndMark& operator=(EndMark&&) = delete;
    ~EndMark() {
        if (state_) state_->ended.store(true, std::memory_order_release);
    }
    [[nodiscard]] bool stop_requested() const { return state_->requested.load(std::memory_order_acquire); }

private:
    std::shared_ptr<StopState> state_;
};

Error task_stopped(const std::string& name);
// Whether `failure` is the abort a stop request makes a wait throw.
[[nodiscard]] bool is_aborted_wait(std::exception_ptr failure);
void spawn_stoppable_erased(std::shared_ptr<StopState> state, Awaitable<void> body);

template <class T>
Awaitable<void> run_stoppable(std::string name, EndMark mark, Awaitable<T> body, OneshotSender<Result<T>> done) {
    if (mark.stop_requested()) {
        (void)done.send(std::unexpected(task_stopped(name)));
        co_return;
    }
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
    if (!failure) co_return;
    if (mark.stop_requested() && is_aborted_wait(failure)) {
        (void)done.send(std::unexpected(task_stopped(name)));
    } else {
        (void)done.send(std::unexpected(task_panicked(name, failure)));
    }
}

}  // namespace detail

// Asks one task to stop. Copies ask the same task; an empty one asks none.
// Thread-safe; a request while the task's runtime lives.
class StopRequest {
public:
    StopRequest() = default;
    explicit StopRequest(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}

    // Asks once; later requests, and requests after the task ended, do
    // nothing.
    void request() const;
    [[nodiscard]] bool requested() const {
        return state_ && state_->requested.load(std::memory_order_acquire);
    }

private:
    std::shared_ptr<detail::StopState> state_;
};

template <class T>
struct StoppableTask {
    JoinHandle<T> handle;  // Errc::stopped when the stop ended it
    StopRequest stop;
};

// Starts `task`, named `name` for panics and logs, on its own strand, as
// `spawn` does, with a way to stop it.
template <class T>
StoppableTask<T> spawn_stoppable(const Executor& executor, std::string name, Awaitable<T> task) {
    auto [done, handle] = oneshot<Result<T>>();
    auto state = std::make_shared<detail::StopState>(detail::new_strand(executor));
    detail::spawn_stoppable_erased(state, detail::run_stoppable<T>(std::move(name), detail::EndMark(state),
                                                                   std::move(task), std::move(done)));
    return StoppableTask<T>{JoinHandle<T>(std::move(handle)), StopRequest(std::move(state))};
}

}  // namespace halvern::base::rt
