#include "base/runtime/wait.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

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

using Handler = asio::any_completion_handler<void()>;

class AsyncWaiter;

// The coroutines parked in one execution context. When the context shuts
// down, the handlers of those still parked are destroyed with it, which
// destroys their coroutine frames: without this a frame that owns the very
// channel it waits on would keep itself alive for ever.
struct Parked {
    std::mutex mutex;
    bool dead = false;
    AsyncWaiter* first = nullptr;  // an intrusive list, under `mutex`

    void link(AsyncWaiter* w);
    void unlink(AsyncWaiter* w);
};

class ParkedRegistry final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit ParkedRegistry(asio::execution_context& context)
        : asio::execution_context::service(context), parked_(std::make_shared<Parked>()) {}

    [[nodiscard]] const std::shared_ptr<Parked>& parked() const { return parked_; }

private:
    void shutdown() override;

    std::shared_ptr<Parked> parked_;
};

asio::execution_context::id ParkedRegistry::id;

class AsyncWaiter final : public Waiter, public std::enable_shared_from_this<AsyncWaiter> {
public:
    explicit AsyncWaiter(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    void wake_at_system_time(Instant at) override {
        auto timer = std::make_unique<asio::steady_timer>(executor_, at);
        timer->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->wake(Wake::timed_out);
        });
        timers_.push_back(std::move(timer));
    }

    // Hands over the coroutine's completion handler: posted when woken.
    void suspend(Handler handler, asio::cancellation_slot slot) {
        std::unique_lock lock(mutex_);
        if (why() != Wake::pending) {
            lock.unlock();
            asio::post(executor_, std::move(handler));
            return;
        }
        handler_ = std::move(handler);
        if (slot.is_connected()) {
            slot_ = slot;
            slot.assign([weak = weak_from_this()](asio::cancellation_type) {
                if (auto self = weak.lock()) self->wake(Wake::cancelled);
            });
        }
        parked_ = parked_of(asio::query(executor_, asio::execution::context));
        std::lock_guard registry(parked_->mutex);
        if (!parked_->dead) parked_->link(this);
    }

    // Called on the coroutine's executor once it runs again.
    void finish() noexcept { timers_.clear(); }

    // Takes the handler away (for the registry's shutdown).
    std::optional<Handler> take() {
        std::lock_guard lock(mutex_);
        return take_locked();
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

    // The registry of the waiter's execution context, looked up once per
    // thread and context.
    static std::shared_ptr<Parked> parked_of(asio::execution_context& context) {
        thread_local asio::execution_context* last = nullptr;
        thread_local std::weak_ptr<Parked> cached;
        if (&context == last) {
            if (auto p = cached.lock()) {
                std::lock_guard lock(p->mutex);
                if (!p->dead) return p;  // a dead one may be of an old context at the same address
            }
        }
        auto p = asio::use_service<ParkedRegistry>(context).parked();
        last = &context;
        cached = p;
        return p;
    }

    std::optional<Handler> take_locked() {
        if (!handler_) return std::nullopt;
        std::optional<Handler> out(std::move(handler_));
        handler_.reset();
        return out;
    }

    asio::any_io_executor executor_;
    std::mutex mutex_;
    std::optional<Handler> handler_;
    asio::cancellation_slot slot_;
    std::shared_ptr<Parked> parked_;
    AsyncWaiter* prev_ = nullptr;  // in the registry's list
    AsyncWaiter* next_ = nullptr;
    std::vector<std::unique_ptr<asio::steady_timer>> timers_;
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
    {
        std::lock_guard lock(parked_->mutex);
        parked_->dead = true;
        while (AsyncWaiter* w = parked_->first) {
            parked_->unlink(w);
            if (auto alive = w->weak_from_this().lock()) waiters.push_back(std::move(alive));
        }
    }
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

protected:
    void notify() noexcept override {
        std::lock_guard lock(mutex_);
        signalled_ = true;
        cv_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
    Instant deadline_ = Instant::max();  // touched only by the waiting thread
};

// Arms the deadlines of one park and undoes everything on the way out,
// however the park ends (a destroyed coroutine frame included).
class Parking {
public:
    Parking(Parkable& what, WaiterPtr waiter) : what_(what), waiter_(std::move(waiter)) {}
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
            tokens_.emplace_back(&timers, timers.arm(waiter_, d.at));
        }
    }

private:
    Parkable& what_;
    WaiterPtr waiter_;
    std::vector<std::pair<Timers*, std::uint64_t>> tokens_;
};

}  // namespace

Awaitable<Wake> park(Parkable& what, std::span<const Deadline> deadlines) {
    auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<AsyncWaiter>(executor);
    struct Finish {
        AsyncWaiter& w;
        ~Finish() { w.finish(); }
    } finish{*waiter};
    Parking parking(what, waiter);
    if (!what.arm(waiter)) co_return Wake::ready;
    parking.arm_deadlines(deadlines);
    // Named, not a temporary of the co_await expression: g++ 12 destroys
    // such a temporary twice when it is an aggregate or a lambda.
    auto initiate = [waiter](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        waiter->suspend(Handler(std::move(handler)), slot);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
    Wake why = waiter->why();
    if (why == Wake::cancelled) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return why;
}

Wake park_blocking(Parkable& what, std::span<const Deadline> deadlines) {
    auto waiter = std::make_shared<BlockingWaiter>();
    Parking parking(what, waiter);
    if (!what.arm(waiter)) return Wake::ready;
    parking.arm_deadlines(deadlines);
    waiter->wait();
    return waiter->why();
}

}  // namespace halvern::base::rt::detail
