#pragma once
// The one way anything in the runtime waits. A party that cannot go on parks
// a `Waiter` on what it waits for; whoever changes that state wakes it. A
// coroutine's waiter resumes it by posting to the coroutine's own executor
// (never inline on the waking thread); a thread's waiter signals a condition
// variable. Each waiter wakes once, for the first reason that comes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/runtime/async_fwd.hpp"
#include "base/runtime/timers.hpp"

namespace halvern::base::rt::detail {

enum class Wake : std::uint8_t {
    pending,    // not woken yet
    ready,      // what it waits for may have happened: look again
    timed_out,  // a deadline came
    cancelled,  // the coroutine's cancellation slot fired
};

class Waiter {
public:
    virtual ~Waiter() = default;

    // Wakes the parked party for `why`, unless it was woken already.
    // Thread-safe; never runs the party on the calling thread.
    void wake(Wake why) noexcept {
        Wake expected = Wake::pending;
        if (state_.compare_exchange_strong(expected, why, std::memory_order_acq_rel)) notify();
    }
    [[nodiscard]] Wake why() const noexcept { return state_.load(std::memory_order_acquire); }

    // Arms a wake-up (as timed out) at `at` of the machine's steady clock.
    // Called only by the party itself, before it suspends.
    virtual void wake_at_system_time(Instant at) = 0;

protected:
    virtual void notify() noexcept = 0;

private:
    std::atomic<Wake> state_{Wake::pending};
};

using WaiterPtr = std::shared_ptr<Waiter>;

// Something to park on. `arm` registers the waiter, under the owner's lock,
// and returns false instead when what is awaited already holds; `disarm` is
// called once after every `arm`, whatever its answer, and forgets the waiter.
class Parkable {
public:
    virtual bool arm(const WaiterPtr& w) = 0;
    virtual void disarm(const WaiterPtr& w) noexcept = 0;

protected:
    ~Parkable() = default;
};

// The waiters parked on one owner; guarded by the owner's mutex.
class WaitList {
public:
    void add(WaiterPtr w) { waiters_.push_back(std::move(w)); }
    void remove(const WaiterPtr& w) noexcept;
    // Wakes every waiter and forgets them.
    void wake_all() noexcept;
    [[nodiscard]] bool empty() const { return waiters_.empty(); }

private:
    std::vector<WaiterPtr> waiters_;
};

// Parks the calling coroutine on `what` until it is woken or a deadline
// comes, and tells why. Cancellation through the coroutine's cancellation
// slot throws boost::system::system_error (operation_aborted).
[[nodiscard]] Awaitable<Wake> park(Parkable& what, std::span<const Deadline> deadlines);
// Parks the calling thread the same way.
Wake park_blocking(Parkable& what, std::span<const Deadline> deadlines);

// A deadline as the span `park` takes (empty for never).
[[nodiscard]] inline std::span<const Deadline> one(const Deadline& d) {
    return d.is_never() ? std::span<const Deadline>{} : std::span<const Deadline>(&d, 1);
}

// Parks on `list` (guarded by `mutex`) until `ready()` holds; `ready` is
// called under the lock.
template <class Ready>
class ListOp final : public Parkable {
public:
    ListOp(std::mutex& mutex, WaitList& list, Ready ready) : mutex_(mutex), list_(list), ready_(std::move(ready)) {}

    bool arm(const WaiterPtr& w) override {
        std::lock_guard lock(mutex_);
        if (ready_()) return false;
        list_.add(w);
        return true;
    }
    void disarm(const WaiterPtr& w) noexcept override {
        std::lock_guard lock(mutex_);
        list_.remove(w);
    }

private:
    std::mutex& mutex_;
    WaitList& list_;
    Ready ready_;
};

// The receive loop of every channel kind: takes `attempt()` (an optional
// result: none means nothing yet) and, while there is nothing, parks on `op`
// until it is woken or the deadline passes, then gives `timed_out`.
template <class Op, class Attempt, class R = typename std::invoke_result_t<Attempt&>::value_type>
Awaitable<R> wait_loop(Op op, Deadline deadline, Attempt attempt, R timed_out) {
    for (;;) {
        if (auto r = attempt()) co_return std::move(*r);
        if (deadline.passed()) co_return std::move(timed_out);
        co_await park(op, one(deadline));
    }
}

// The same loop for an OS thread.
template <class Op, class Attempt, class R = typename std::invoke_result_t<Attempt&>::value_type>
R block_loop(Op op, Deadline deadline, Attempt attempt, R timed_out) {
    for (;;) {
        if (auto r = attempt()) return std::move(*r);
        if (deadline.passed()) return timed_out;
        park_blocking(op, one(deadline));
    }
}

}  // namespace halvern::base::rt::detail
