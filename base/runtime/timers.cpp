/*
 * Suspends tasks or blocks threads until an instant, measured by the system clock or by one moved
 * by hand. With the manual clock, armed waiters sit in a queue ordered by instant, and they fire
 * only when a caller moves the time or asks for the due ones. The queue and the token index change
 * together under one mutex, so a waiter leaves both whether it fires or is disarmed.
 */
#include "base/runtime/timers.hpp"

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/wait.hpp"

namespace halvern::base::rt {

// Compares against the limit minus d because the sum itself could overflow. If the maximum were
// 100, a = 95 and d = 10 would give 95 > 90, so the result would be 100.
Instant saturating_add(Instant a, Duration d) {
    if (d > Duration::zero() && a > Instant::max() - d) return Instant::max();
    if (d < Duration::zero() && a < Instant::min() - d) return Instant::min();
    return a + d;
}

namespace {

class SystemTimers final : public Timers {
public:
    const Clock& clock() const override { return system_clock(); }

    std::uint64_t arm(const std::shared_ptr<detail::Waiter>& w, Instant at) override {
        w->wake_at_system_time(at);
        return 0;
    }
    // The waiter drops its own wake-up when it is done.
    void disarm(std::uint64_t) noexcept override {}
};

// Nothing to register: a park on a deadline alone.
class Nothing final : public detail::Parkable {
public:
    bool arm(const detail::WaiterPtr&) override { return true; }
    void disarm(const detail::WaiterPtr&) noexcept override {}
};

}  // namespace

Timers& system_timers() {
    // Never destroyed: threads may still wait on deadlines while the process
    // exits.
    static SystemTimers* timers = new SystemTimers();
    return *timers;
}

Timers& Deadline::source() const { return timers ? *timers : system_timers(); }

bool Deadline::passed() const { return !is_never() && source().now() >= at; }

ManualTimers::ManualTimers(ManualClock& clock) : clock_(clock) {}

std::uint64_t ManualTimers::arm(const std::shared_ptr<detail::Waiter>& w, Instant at) {
    // Already due: the waiter is woken at once and never queued, and the 0 returned is the token
    // disarm ignores.
    if (at <= clock_.now()) {
        w->wake(detail::Wake::timed_out);
        return 0;
    }
    std::lock_guard lock(mutex_);
    std::uint64_t token = next_token_++;
    // The token in the key keeps equal deadlines apart and, as it grows, fires them in arming
    // order.
    queue_.emplace(Key{at, token}, w);
    deadline_of_.emplace(token, at);
    armed_changed_.notify_all();
    return token;
}

void ManualTimers::disarm(std::uint64_t token) noexcept {
    if (token == 0) return;
    std::lock_guard lock(mutex_);
    auto it = deadline_of_.find(token);
    // A fired waiter has already left both maps, so a late disarm finds nothing.
    if (it == deadline_of_.end()) return;
    queue_.erase(Key{it->second, token});
    deadline_of_.erase(it);
    armed_changed_.notify_all();
}

void ManualTimers::fire_due() {
    std::vector<std::shared_ptr<detail::Waiter>> due;
    {
        std::lock_guard lock(mutex_);
        Instant now = clock_.now();
        while (!queue_.empty() && queue_.begin()->first.first <= now) {
            auto node = queue_.extract(queue_.begin());
            deadline_of_.erase(node.key().second);
            if (auto w = node.mapped().lock()) due.push_back(std::move(w));
        }
        armed_changed_.notify_all();
    }
    // Woken after the lock is released, so a wake-up that leads back into arm or disarm can't
    // deadlock on the mutex.
    for (auto& w : due) w->wake(detail::Wake::timed_out);
}

void ManualTimers::advance(Duration d, const std::function<void()>& settle) {
    advance_to(saturating_add(clock_.now(), d), settle);
}

// Halts at each deadline on the way, so a timer armed during settle still fires at its own
// instant. Going from 0 to 25 with deadlines at 10 and 30, the clock stops at 10, fires and
// settles, then moves to 25; 30 stays armed.
void ManualTimers::advance_to(Instant t, const std::function<void()>& settle) {
    for (;;) {
        std::optional<Instant> next = next_deadline();
        if (!next || *next > t) break;
        if (*next > clock_.now()) clock_.advance(*next - clock_.now());
        fire_due();
        if (settle) settle();
    }
    if (t > clock_.now()) clock_.advance(t - clock_.now());
    fire_due();
    if (settle) settle();
}

std::size_t ManualTimers::armed() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::optional<Instant> ManualTimers::next_deadline() const {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.first;
}

bool ManualTimers::wait_armed(std::size_t n, Duration limit) const {
    std::unique_lock lock(mutex_);
    return armed_changed_.wait_for(lock, limit, [&] { return queue_.size() >= n; });
}

Awaitable<void> sleep_until(Deadline deadline) {
    Nothing nothing;
    // A deadline already passed never parks, and a wake-up that comes early parks again.
    while (!deadline.passed()) {
        co_await detail::park(nothing, detail::one(deadline));
    }
}

Awaitable<void> sleep_for(Duration d, Timers& timers) { return sleep_until(timers.after(d)); }

void blocking_sleep_until(Deadline deadline) {
    Nothing nothing;
    while (!deadline.passed()) detail::park_blocking(nothing, detail::one(deadline));
}

void blocking_sleep_for(Duration d, Timers& timers) { blocking_sleep_until(timers.after(d)); }

}  // namespace halvern::base::rt
