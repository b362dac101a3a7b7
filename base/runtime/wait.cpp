#include "base/runtime/wait.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/runtime/counted_executor.hpp"

namespace halvern::base::rt::detail {

namespace asio = boost::asio;

void WaitList::remove(const WaiterPtr& w) noexcept {
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
}

void WaitList::wake_all() noexcept {
    for (auto& w : waiters_) w->wake(Wake::ready);
    waiters_.clear();
}

namespace {

// The completion handler of a coroutine suspended through use_awaitable.
using Handler = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

class AsyncWaiter;

// Waiters kept for reuse, per execution context: a task that waits in a loop
// takes the same one (and its timer) turn after turn, so a wait allocates
// nothing once the first has run.
constexpr std::size_t kIdleWaiters = 256;

// The coroutines parked in one execution context, and the context's idle
// waiters. When the context shuts down, the handlers of those still parked
// are destroyed with it, which destroys their coroutine frames: without this
// a frame that owns the very channel it waits on would keep itself alive for
// ever.
struct Parked {
    std::mutex mutex;
    bool dead = false;
    std::atomic<bool> lazy_timers{false};  // see keep_timer_waits
    AsyncWaiter* first = nullptr;  // an intrusive list, under `mutex`
    std::vector<std::shared_ptr<AsyncWaiter>> idle;

    void link(AsyncWaiter* w);
    void unlink(AsyncWaiter* w);
};

// The mark of a context whose parks keep their timer waits. A service of
// its own, so that marking a context registers nothing that shuts down:
// the registry below is made at the first park, after the strands' service,
// and so shuts down before it, while the parked frames can still be
// destroyed in order.
class KeepTimerWaits final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit KeepTimerWaits(asio::execution_context& context) : asio::execution_context::service(context) {}

private:
    void shutdown() override {}
};

asio::execution_context::id KeepTimerWaits::id;

class ParkedRegistry final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit ParkedRegistry(asio::execution_context& context)
        : asio::execution_context::service(context), parked_(std::make_shared<Parked>()) {
        parked_->lazy_timers.store(asio::has_service<KeepTimerWaits>(context), std::memory_order_relaxed);
    }

    [[nodiscard]] const std::shared_ptr<Parked>& parked() const { return parked_; }

private:
    void shutdown() override;

    std::shared_ptr<Parked> parked_;
};

asio::execution_context::id ParkedRegistry::id;

// The executor a strand runs on (the executor itself when it is none).
asio::any_io_executor unstranded(const asio::any_io_executor& executor) {
    if (const auto* s = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        return s->get_inner_executor();
    }
    if (const auto* c = executor.target<asio::strand<detail::CountedIo>>()) return c->get_inner_executor();
    if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
    return executor;
}

class AsyncWaiter final : public Waiter, public std::enable_shared_from_this<AsyncWaiter> {
public:
    // `executor` is the first coroutine's; the timer runs on the executor
    // beneath its strand, as it serves whichever coroutine parks next.
    AsyncWaiter(const asio::any_io_executor& executor, std::shared_ptr<Parked> parked)
        : parked_(std::move(parked)), timer_(std::in_place, unstranded(executor)) {}

    // Readies the waiter for one park of the coroutine on `executor`.
    void begin(const asio::any_io_executor& executor) {
        std::lock_guard lock(mutex_);
        executor_ = executor;
        round_ = next_round();
        target_ = Instant::max();
    }

    // In a context that keeps its timer waits (keep_timer_waits), a wait
    // armed for an earlier park that fires no later than this deadline is
    // left to run, and re-arms for this one when it fires early: a task
    // whose deadline moves on at every turn so arms the system's timer once
    // per earlier deadline, not once per turn.
    void wake_at_system_time(Instant at) override {
        std::lock_guard lock(mutex_);
        if (at >= target_) return;  // one timer, at the earliest deadline
        target_ = at;
        if (timer_ && timer_at_ > at) arm_timer_locked(at);
    }

    // Hands over the coroutine's completion handler: posted when woken.
    void suspend(Handler handler, asio::cancellation_slot slot) {
        std::unique_lock lock(mutex_);
        if (why() != Wake::pending) {
            lock.unlock();
            asio::post(executor_, std::move(handler));
            return;
        }
        handler_.emplace(std::move(handler));
        if (slot.is_connected()) {
            slot_ = slot;
            slot.assign([weak = weak_from_this(), round = round_](asio::cancellation_type) {
                if (auto self = weak.lock()) self->wake_in(round, Wake::cancelled);
            });
        }
        std::lock_guard registry(parked_->mutex);
        if (!parked_->dead) parked_->link(this);
    }

    // Called on the coroutine's executor once it runs again, or when its
    // frame is destroyed.
    void finish() noexcept {
        std::lock_guard lock(mutex_);
        target_ = Instant::max();
        if (timer_ && timer_at_ != Instant::max() && !parked_->lazy_timers.load(std::memory_order_relaxed)) {
            timer_->cancel();
            timer_at_ = Instant::max();
        }
        handler_.reset();  // a frame destroyed while parked
        slot_ = {};
        executor_ = {};
    }

    // Takes the handler away (for the registry's shutdown).
    std::optional<Handler> take() {
        std::lock_guard lock(mutex_);
        return take_locked();
    }

    // Destroys the timer before its execution context goes.
    void drop_timer() noexcept {
        std::lock_guard lock(mutex_);
        timer_.reset();
    }

    // A waiter for one park of the calling coroutine, reused when one is idle.
    static std::shared_ptr<AsyncWaiter> lease(const asio::any_io_executor& executor) {
        // The registry is looked up once per thread and context; a dead one
        // may be of an old context at the same address, so it is looked up
        // again then.
        thread_local asio::execution_context* last = nullptr;
        thread_local std::shared_ptr<Parked> cached;
        asio::execution_context& context = asio::query(executor, asio::execution::context);
        std::shared_ptr<AsyncWaiter> w;
        for (bool fresh = false;; fresh = true) {
            if (fresh || &context != last || !cached) {
                cached = asio::use_service<ParkedRegistry>(context).parked();
                last = &context;
            }
            std::lock_guard lock(cached->mutex);
            if (cached->dead && !fresh) continue;
            if (!cached->idle.empty()) {
                w = std::move(cached->idle.back());
                cached->idle.pop_back();
            }
            break;
        }
        if (!w) w = std::make_shared<AsyncWaiter>(executor, cached);
        w->begin(executor);
        return w;
    }

    // Gives a finished waiter back for reuse. One that someone else still
    // holds (a waker on its way out) is not reused but dropped.
    static void release(std::shared_ptr<AsyncWaiter> w) noexcept {
        Parked& parked = *w->parked_;
        {
            std::lock_guard lock(parked.mutex);
            if (!parked.dead) {
                if (w.use_count() == 1 && parked.idle.size() < kIdleWaiters) {
                    try {
                        parked.idle.push_back(std::move(w));
                    } catch (const std::bad_alloc&) {  // not kept, then
                    }
                }
                return;
            }
        }
        w->drop_timer();
    }

protected:
    void notify() noexcept override {
        std::unique_lock lock(mutex_);
        auto handler = take_locked();
        lock.unlock();
        if (!handler) return;  // not suspended yet: `suspend` sees the state
        std::lock_guard registry(parked_->mutex);
        if (parked_->dead) return;  // shutting down: the handler is destroyed
        parked_->unlink(this);
        // Posted under the registry's lock, so no post races the shutdown.
        asio::post(executor_, [h = std::move(*handler), slot = slot_]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)();
        });
    }

private:
    friend struct Parked;

    std::optional<Handler> take_locked() {
        if (!handler_) return std::nullopt;
        std::optional<Handler> out(std::move(handler_));
        handler_.reset();
        return out;
    }

    void arm_timer_locked(Instant at) {
        timer_at_ = at;
        timer_->expires_at(at);  // cancels a wait still pending
        timer_->async_wait([weak = weak_from_this(), wait = ++timer_wait_](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->timer_fired(wait);
        });
    }

    void timer_fired(std::uint64_t wait) noexcept {
        std::unique_lock lock(mutex_);
        if (wait != timer_wait_ || !timer_) return;  // a wait replaced by a later one
        timer_at_ = Instant::max();
        if (target_ == Instant::max()) return;  // its park is over
        if (std::chrono::steady_clock::now() < target_) {
            try {
                arm_timer_locked(target_);
                return;
            } catch (const std::bad_alloc&) {  // woken early instead: the loops look at the clock again
            }
        }
        const std::uint64_t round = round_;
        lock.unlock();
        wake_in(round, Wake::timed_out);
    }

    const std::shared_ptr<Parked> parked_;
    std::mutex mutex_;  // guards everything below
    asio::any_io_executor executor_;
    std::uint64_t round_ = 0;
    std::optional<Handler> handler_;
    asio::cancellation_slot slot_;
    AsyncWaiter* prev_ = nullptr;  // in the registry's list, under its lock
    AsyncWaiter* next_ = nullptr;
    std::optional<asio::steady_timer> timer_;
    Instant target_ = Instant::max();    // this park's earliest deadline
    Instant timer_at_ = Instant::max();  // the expiry of the wait pending on `timer_`
    std::uint64_t timer_wait_ = 0;       // counts the waits armed on `timer_`
};

void Parked::link(AsyncWaiter* w) {
    w->prev_ = nullptr;
    w->next_ = first;
    if (first) first->prev_ = w;
    first = w;
}

void Parked::unlink(AsyncWaiter* w) {
    if (w->prev_) {
        w->prev_->next_ = w->next_;
    } else if (first == w) {
        first = w->next_;
    }
    if (w->next_) w->next_->prev_ = w->prev_;
    w->prev_ = w->next_ = nullptr;
}

void ParkedRegistry::shutdown() {
    std::vector<std::shared_ptr<AsyncWaiter>> waiters;
    std::vector<std::shared_ptr<AsyncWaiter>> idle;
    {
        std::lock_guard lock(parked_->mutex);
        parked_->dead = true;
        while (AsyncWaiter* w = parked_->first) {
            parked_->unlink(w);
            if (auto alive = w->weak_from_this().lock()) waiters.push_back(std::move(alive));
        }
        idle.swap(parked_->idle);
    }
    for (auto& w : idle) w->drop_timer();
    idle.clear();
    std::vector<Handler> handlers;
    for (auto& w : waiters) {
        if (auto h = w->take()) handlers.push_back(std::move(*h));
    }
    waiters.clear();
    handlers.clear();  // destroys the frames, outside every lock
}

class BlockingWaiter final : public Waiter {
public:
    void wake_at_system_time(Instant at) override { deadline_ = std::min(deadline_, at); }

    void wait() {
        std::unique_lock lock(mutex_);
        while (!signalled_) {
            if (deadline_ == Instant::max()) {
                cv_.wait(lock);
            } else if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && !signalled_) {
                lock.unlock();
                wake(Wake::timed_out);
                lock.lock();
            }
        }
    }

    // A waiter for one park of the calling thread: the thread's own, unless
    // a waker of its last park still holds that one.
    static std::shared_ptr<BlockingWaiter> lease() {
        thread_local std::shared_ptr<BlockingWaiter> mine;
        if (!mine || mine.use_count() > 1) mine = std::make_shared<BlockingWaiter>();
        mine->begin();
        return mine;
    }

protected:
    void notify() noexcept override {
        std::lock_guard lock(mutex_);
        signalled_ = true;
        cv_.notify_one();
    }

private:
    void begin() {
        std::lock_guard lock(mutex_);
        next_round();
        signalled_ = false;
        deadline_ = Instant::max();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
    Instant deadline_ = Instant::max();  // touched only by the waiting thread
};

// Arms the deadlines of one park and undoes everything on the way out,
// however the park ends (a destroyed coroutine frame included).
class Parking {
public:
    Parking(Parkable& what, const WaiterPtr& waiter) : what_(what), waiter_(waiter) {}
    Parking(const Parking&) = delete;
    Parking& operator=(const Parking&) = delete;
    ~Parking() {
        what_.disarm(waiter_);
        for (auto [timers, token] : tokens_) timers->disarm(token);
    }

    void arm_deadlines(std::span<const Deadline> deadlines) {
        for (const auto& d : deadlines) {
            if (d.is_never()) continue;
            Timers& timers = d.source();
            // The system timers give no token: the waiter's own timer is
            // cancelled when the park ends.
            if (std::uint64_t token = timers.arm(waiter_, d.at)) tokens_.emplace_back(&timers, token);
        }
    }

private:
    Parkable& what_;
    const WaiterPtr& waiter_;
    std::vector<std::pair<Timers*, std::uint64_t>> tokens_;
};

}  // namespace

void keep_timer_waits(asio::execution_context& context) {
    (void)asio::use_service<KeepTimerWaits>(context);
    if (asio::has_service<ParkedRegistry>(context)) {
        asio::use_service<ParkedRegistry>(context).parked()->lazy_timers.store(true, std::memory_order_relaxed);
    }
}

Awaitable<Wake> park(Parkable& what, std::span<const Deadline> deadlines) {
    auto executor = co_await asio::this_coro::executor;
    // Declared first, so that it ends last: `Parking` has let go of the
    // waiter by the time it goes back for reuse.
    class Lease {
    public:
        explicit Lease(const asio::any_io_executor& executor) : w(AsyncWaiter::lease(executor)), as_waiter(w) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            w->finish();
            as_waiter.reset();
            AsyncWaiter::release(std::move(w));
        }

        std::shared_ptr<AsyncWaiter> w;
        WaiterPtr as_waiter;
    } lease(executor);
    AsyncWaiter* waiter = lease.w.get();
    Parking parking(what, lease.as_waiter);
    if (!what.arm(lease.as_waiter)) co_return Wake::ready;
    parking.arm_deadlines(deadlines);
    // Named, not a temporary of the co_await expression: g++ 12 destroys
    // such a temporary twice when it is an aggregate or a lambda.
    auto initiate = [waiter](Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        waiter->suspend(std::move(handler), slot);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
    Wake why = waiter->why();
    if (why == Wake::cancelled) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return why;
}

Wake park_blocking(Parkable& what, std::span<const Deadline> deadlines) {
    std::shared_ptr<BlockingWaiter> waiter = BlockingWaiter::lease();
    WaiterPtr as_waiter = waiter;
    {
        Parking parking(what, as_waiter);
        if (!what.arm(as_waiter)) return Wake::ready;
        parking.arm_deadlines(deadlines);
        waiter->wait();
    }
    return waiter->why();
}

}  // namespace halvern::base::rt::detail
