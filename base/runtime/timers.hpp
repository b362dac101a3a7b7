#pragma once
// Deadlines and the timers that keep them. A deadline is an instant of a
// `Timers`' clock: the system timers in the program, a `ManualTimers` in
// tests, where moving the manual clock is what makes timeouts fire. Code that
// waits with a deadline takes a `Timers&` (or a `Deadline` made from one) and
// never reads the system clock itself.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime/async_fwd.hpp"
#include "base/time.hpp"

namespace halvern::base::rt {

namespace detail {
class Waiter;
}  // namespace detail

class Timers;

// `a + d`, held at the largest instant instead of overflowing.
[[nodiscard]] Instant saturating_add(Instant a, Duration d);

// A point in time of one clock. Default: never.
struct Deadline {
    Instant at = Instant::max();
    Timers* timers = nullptr;  // null: the system timers

    [[nodiscard]] static Deadline never() { return {}; }
    [[nodiscard]] bool is_never() const { return at == Instant::max(); }
    [[nodiscard]] Timers& source() const;
    // Whether the clock has reached `at`.
    [[nodiscard]] bool passed() const;
};

// A clock that can also wake waiters when it reaches an instant.
class Timers {
public:
    virtual ~Timers() = default;

    [[nodiscard]] virtual const Clock& clock() const = 0;
    [[nodiscard]] Instant now() const { return clock().now(); }
    [[nodiscard]] Deadline at(Instant t) { return {t, this}; }
    [[nodiscard]] Deadline after(Duration d) { return {saturating_add(now(), d), this}; }

    // The runtime's side. Wakes `w` (as timed out) once the clock reaches
    // `at`, and gives a token that `disarm` takes to forget it.
    virtual std::uint64_t arm(const std::shared_ptr<detail::Waiter>& w, Instant at) = 0;
    virtual void disarm(std::uint64_t token) noexcept = 0;
};

// The machine's steady clock, with Asio's timers for coroutines and timed
// condition-variable waits for threads.
[[nodiscard]] Timers& system_timers();

// Timers of a `ManualClock`, for tests: nothing fires until the test moves
// the clock through `advance`, so timeouts are exact and nothing sleeps.
// Thread-safe.
class ManualTimers final : public Timers {
public:
    explicit ManualTimers(ManualClock& clock);

    [[nodiscard]] const Clock& clock() const override { return clock_; }
    [[nodiscard]] ManualClock& manual_clock() { return clock_; }

    // Moves the clock forward by `d` one deadline at a time: the clock stands
    // at each armed deadline in turn while its waiters are woken (earliest
    // first, in the order they were armed), and `settle`, when given, runs
    // after each step so that what the woken do (re-arming a tick, say) is
    // done before the next deadline comes. Ends with the clock at now + d.
    void advance(Duration d, const std::function<void()>& settle = {});
    void advance_to(Instant t, const std::function<void()>& settle = {});
    // Wakes the waiters whose deadline the clock has reached (for a test that
    // moved the clock itself).
    void fire_due();

    // How many waiters are parked on a deadline now.
    [[nodiscard]] std::size_t armed() const;
    // The earliest armed deadline.
    [[nodiscard]] std::optional<Instant> next_deadline() const;
    // Blocks the calling thread until at least `n` deadlines are armed, so a
    // test knows a task or thread has parked before it moves the clock.
    // `limit` is real time, a guard against a test that hangs; false then.
    bool wait_armed(std::size_t n, Duration limit = std::chrono::seconds(10)) const;

    std::uint64_t arm(const std::shared_ptr<detail::Waiter>& w, Instant at) override;
    void disarm(std::uint64_t token) noexcept override;

private:
    using Key = std::pair<Instant, std::uint64_t>;

    ManualClock& clock_;
    mutable std::mutex mutex_;
    mutable std::condition_variable armed_changed_;
    std::uint64_t next_token_ = 1;
    std::map<Key, std::weak_ptr<detail::Waiter>> queue_;
    std::map<std::uint64_t, Instant> deadline_of_;
};

// Waits until the deadline (a coroutine).
[[nodiscard]] Awaitable<void> sleep_until(Deadline deadline);
[[nodiscard]] Awaitable<void> sleep_for(Duration d, Timers& timers = system_timers());
// The same for an OS thread.
void blocking_sleep_until(Deadline deadline);
void blocking_sleep_for(Duration d, Timers& timers = system_timers());

}  // namespace halvern::base::rt
