#pragma once
// The latest value of something, with change notification.
//
//   rt::Watch<AgentState> state(AgentState{});   // the publishing side
//   auto view = state.subscribe();               // any number, copyable
//   co_await view.changed();                     // or view.blocking_changed()
//
// Every send bumps the version; a receiver remembers the version it has
// seen, and `changed` waits for a newer one (marking it seen). Receivers
// never queue: in between they may miss values, never the latest. When the
// `Watch` goes, waiting receivers wake and `changed` reports closed (once no
// unseen change is left).

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/runtime/errors.hpp"
#include "base/runtime/select_source.hpp"
#include "base/runtime/wait.hpp"

namespace halvern::base::rt {

template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchState {
    template <class... A>
    explicit WatchState(A&&... a) : value(std::forward<A>(a)...) {}

    mutable std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::size_t receivers = 0;
    WaitList waiters;

    void publish_locked() {
        ++version;
        waiters.wake_all();
    }

    [[nodiscard]] T get() const {
        std::lock_guard lock(mutex);
        return value;
    }
    template <class F>
    decltype(auto) borrow(F&& f) const {
        std::lock_guard lock(mutex);
        return std::forward<F>(f)(std::as_const(value));
    }
    [[nodiscard]] std::uint64_t current_version() const {
        std::lock_guard lock(mutex);
        return version;
    }
    // Waits until the version differs from `seen` or the watch closes.
    [[nodiscard]] auto changed_op(const std::uint64_t& seen) {
        return ListOp(mutex, waiters, [this, &seen] { return version != seen || closed; });
    }
};

}  // namespace detail

template <class T>
class Watch {
public:
    explicit Watch(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    Watch(Watch&&) noexcept = default;
    Watch& operator=(Watch&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Watch() { close(); }

    // Replaces the value and wakes every receiver. The old value is
    // destroyed outside the lock.
    void send(T v) {
        {
            std::lock_guard lock(state_->mutex);
            std::swap(state_->value, v);
            state_->publish_locked();
        }
    }
    // Changes the value in place, under the lock (keep `f` short); wakes
    // every receiver.
    template <class F>
    void modify(F&& f) {
        std::lock_guard lock(state_->mutex);
        std::forward<F>(f)(state_->value);
        state_->publish_locked();
    }
    // Like modify, but publishes only when `f` returns true.
    template <class F>
    bool modify_if(F&& f) {
        std::lock_guard lock(state_->mutex);
        if (!std::forward<F>(f)(state_->value)) return false;
        state_->publish_locked();
        return true;
    }

    [[nodiscard]] WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }
    [[nodiscard]] T get() const { return state_->get(); }
    template <class F>
    decltype(auto) borrow(F&& f) const {
        return state_->borrow(std::forward<F>(f));
    }
    [[nodiscard]] std::uint64_t version() const { return state_->current_version(); }
    [[nodiscard]] std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->waiters.wake_all();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { count(+1); }
    WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~WatchReceiver() { count(-1); }

    // A copy of the current value (not marking it seen).
    [[nodiscard]] T get() const { return state_->get(); }
    // Calls `f` with the current value under the lock (keep it short).
    template <class F>
    decltype(auto) borrow(F&& f) const {
        return state_->borrow(std::forward<F>(f));
    }
    // A copy of the current value, marked seen.
    [[nodiscard]] T get_and_mark_seen() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    void mark_seen() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
    }
    [[nodiscard]] std::uint64_t version() const { return state_->current_version(); }
    [[nodiscard]] bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    // Waits for a version newer than the one seen, and marks it seen; closed
    // when the Watch is gone and nothing unseen is left.
    using Changed = detail::DependentOn<T, std::expected<void, RecvError>>;
    Awaitable<Changed> changed() { return changed(Deadline::never()); }
    Awaitable<Changed> changed(Deadline deadline) {
        return detail::wait_loop(state_->changed_op(seen_), deadline, [this] { return attempt(); }, timed_out());
    }

    std::expected<void, RecvError> blocking_changed() { return blocking_changed(Deadline::never()); }
    std::expected<void, RecvError> blocking_changed(Deadline deadline) {
        return detail::block_loop(state_->changed_op(seen_), deadline, [this] { return attempt(); }, timed_out());
    }
    std::expected<void, RecvError> blocking_changed_for(Duration d, Timers& timers = system_timers()) {
        return blocking_changed(timers.after(d));
    }

    // A change now, without waiting: empty when there is none.
    std::expected<void, RecvError> try_changed() {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
            seen_ = state_->version;
            return {};
        }
        return std::unexpected(state_->closed ? RecvError::closed : RecvError::empty);
    }

private:
    friend class Watch<T>;
    friend struct SelectSource<WatchReceiver<T>>;

    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        ++state_->receivers;
    }

    void count(int delta) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receivers += static_cast<std::size_t>(delta);
    }

    static std::expected<void, RecvError> timed_out() { return std::unexpected(RecvError::timed_out); }
    std::optional<std::expected<void, RecvError>> attempt() {
        auto r = try_changed();
        if (!r && r.error() == RecvError::empty) return std::nullopt;
        return r;
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

// In a select: a change (marked seen), or closed.
template <class T>
struct SelectSource<WatchReceiver<T>> {
    using Output = std::expected<void, RecvError>;
    WatchReceiver<T>& rx;

    std::optional<Output> poll() { return rx.attempt(); }
    bool arm(const detail::WaiterPtr& w) { return rx.state_->changed_op(rx.seen_).arm(w); }
    void disarm(const detail::WaiterPtr& w) noexcept { rx.state_->changed_op(rx.seen_).disarm(w); }
    [[nodiscard]] const Deadline* deadline() const { return nullptr; }
};

}  // namespace halvern::base::rt
