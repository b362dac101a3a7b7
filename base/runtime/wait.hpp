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

namespace boost::asio {
class execution_context;
}  // namespace boost::asio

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
        std::uint64_t seen = state_.load(std::memory_order_acquire);
        while (wake_of(seen) == Wake::pending) {
            if (state_.compare_exchange_weak(seen, (seen & ~kWakeMask) | static_cast<std::uint64_t>(why),
                                             std::memory_order_acq_rel)) {
                notify();
                return;
            }
        }
    }
    [[nodiscard]] Wake why() const noexcept { return wake_of(state_.load(std::memory_order_acquire)); }

    // Arms a wake-up (as timed out) at `at` of the machine's steady clock.
    // Called only by the party itself, before it suspends.
    virtual void wake_at_system_time(Instant at) = 0;

protected:
    virtual void notify() noexcept = 0;

    // A waiter is reused park after park. Each park is one round: `next_round`
    // makes the waiter pending again and gives the new round's number, and a
    // wake-up that was armed in an earlier round (a timer that fired late)
    // wakes through `wake_in` and is ignored.
    std::uint64_t next_round() noexcept {
        std::uint64_t round = (state_.load(std::memory_order_relaxed) >> kRoundShift) + 1;
        state_.store(round << kRoundShift, std::memory_order_release);
        return round;
    }
    [[nodiscard]] std::uint64_t round() const noexcept { return state_.load(std::memory_order_acquire) >> kRoundShift; }
    void wake_in(std::uint64_t round, Wake why) noexcept {
        std::uint64_t expected = (round << kRoundShift) | static_cast<std::uint64_t>(Wake::pending);
        if (state_.compare_exchange_strong(expected, (round << kRoundShift) | static_cast<std::uint64_t>(why),
                                           std::memory_order_acq_rel)) {
            notify();
        }
    }

private:
    static constexpr int kRoundShift = 8;
    static constexpr std::uint64_t kWakeMask = 0xff;
    static Wake wake_of(std::uint64_t state) noexcept { return static_cast<Wake>(state & kWakeMask); }

    // The round in the high bits, the wake-up in the low byte.
    std::atomic<std::uint64_t> state_{0};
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

// For a context that never runs out of work while it lives (the runtime's,
// which holds a work guard until it stops): a park that ends leaves its
// timer's wait pending instead of cancelling it, so that the next park with
// a later deadline need not arm the system's timer again. Elsewhere a
// finished wait would keep `io_context::run` from returning until it fired.
void keep_timer_waits(boost::asio::execution_context& context);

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
