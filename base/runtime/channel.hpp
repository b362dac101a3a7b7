#pragma once
// Multi-producer, single-consumer channels, bounded or unbounded, usable at
// once from coroutines on any executor and from OS threads.
//
//   auto [tx, rx] = rt::channel<Frame>(2);        // bounded: senders wait
//   auto [tx, rx] = rt::unbounded_channel<Cmd>(); // never full
//
// `Sender` is copied freely; the channel closes when the last sender goes,
// when either side calls close(), or when the receiver goes. After a close the
// receiver still takes every item queued before it, then sees the end; a send
// to a closed channel fails at once and hands its item back. Closing wakes
// every waiter. Bounded senders that wait are let in first come, first
// served. Waking a coroutine posts it to its own executor, never running it
// on the sender's thread.

#include <atomic>
#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime/errors.hpp"
#include "base/runtime/ring.hpp"
#include "base/runtime/select_source.hpp"
#include "base/runtime/wait.hpp"

namespace halvern::base::rt {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

template <class T>
struct SendSlot {
    std::optional<T> value;
    WaiterPtr waiter;
    bool queued = false;  // in the channel's list of parked senders
    bool done = false;    // its value went into the queue
};

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    mutable std::mutex mutex;
    Ring<T> queue;
    const std::size_t capacity;
    std::atomic<std::size_t> senders{1};
    bool closed = false;
    WaitList receivers;  // the receiver when parked (one, unless misused)
    Ring<SendSlot<T>*> parked_senders;

    [[nodiscard]] bool has_room() const { return queue.size() < capacity; }

    void wake_receiver() { receivers.wake_all(); }

    // Lets parked senders' items into the room a receive made.
    void admit_parked() {
        while (has_room() && !parked_senders.empty()) {
            SendSlot<T>* slot = parked_senders.front();
            parked_senders.pop_front();
            slot->queued = false;
            queue.push_back(std::move(*slot->value));
            slot->value.reset();
            slot->done = true;
            slot->waiter->wake(Wake::ready);
        }
    }

    void close_locked() {
        closed = true;
        for (std::size_t i = 0; i < parked_senders.size(); ++i) {
            SendSlot<T>* slot = parked_senders[i];
            slot->queued = false;
            slot->waiter->wake(Wake::ready);
        }
        parked_senders.clear();
        wake_receiver();
    }

    void close() {
        std::lock_guard lock(mutex);
        close_locked();
    }

    using Refused = std::expected<void, TrySendError<T>>;
    Refused try_send(T&& v) {
        std::lock_guard lock(mutex);
        if (closed) return Refused(std::unexpect, SendFailure::closed, std::move(v));
        if (!has_room()) return Refused(std::unexpect, SendFailure::full, std::move(v));
        queue.push_back(std::move(v));
        wake_receiver();
        return {};
    }

    std::expected<T, RecvError> try_recv() {
        std::lock_guard lock(mutex);
        if (!queue.empty()) {
            T v = std::move(queue.front());
            queue.pop_front();
            admit_parked();
            return v;
        }
        if (closed) return std::unexpected(RecvError::closed);
        return std::unexpected(RecvError::empty);
    }

    // Whether a receive would not wait (under the lock).
    [[nodiscard]] bool readable() const { return !queue.empty() || closed; }
    [[nodiscard]] auto receive_op() {
        return ListOp(mutex, receivers, [this] { return readable(); });
    }
    // try_recv, but none for empty: the attempt of a receive loop.
    std::optional<std::expected<T, RecvError>> attempt() {
        auto r = try_recv();
        if (!r && r.error() == RecvError::empty) return std::nullopt;
        return r;
    }

    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(mutex);
        return closed;
    }
    [[nodiscard]] std::size_t len() const {
        std::lock_guard lock(mutex);
        return queue.size();
    }
};

// A sender parked until its item is let in or the channel closes.
template <class T>
class SendOp final : public Parkable {
public:
    SendOp(ChannelState<T>& state, T&& v) : state_(state) { slot_.value.emplace(std::move(v)); }

    bool arm(const WaiterPtr& w) override {
        std::lock_guard lock(state_.mutex);
        if (slot_.done || state_.closed) return false;
        if (state_.has_room()) {  // room was made after the first try
            state_.queue.push_back(std::move(*slot_.value));
            slot_.value.reset();
            slot_.done = true;
            state_.wake_receiver();
            return false;
        }
        slot_.waiter = w;
        if (!slot_.queued) {
            state_.parked_senders.push_back(&slot_);
            slot_.queued = true;
        }
        return true;
    }

    void disarm(const WaiterPtr&) noexcept override {
        std::lock_guard lock(state_.mutex);
        if (slot_.queued) {
            auto& list = state_.parked_senders;
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (list[i] == &slot_) {
                    list.erase(i);
                    break;
                }
            }
            slot_.queued = false;
        }
        slot_.waiter.reset();
    }

    enum class Outcome { waiting, sent, closed };
    Outcome outcome() const {
        std::lock_guard lock(state_.mutex);
        if (slot_.done) return Outcome::sent;
        if (state_.closed) return Outcome::closed;
        return Outcome::waiting;
    }
    // The item, when the channel closed before it was let in.
    T take_back() { return std::move(*slot_.value); }

private:
    ChannelState<T>& state_;
    SendSlot<T> slot_;
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues `v` when there is room; otherwise hands it back, full or closed.
    std::expected<void, TrySendError<T>> try_send(T v) { return state_->try_send(std::move(v)); }

    // Queues `v`, waiting for room; hands it back when the channel closes.
    Awaitable<std::expected<void, T>> send(T v) {
        auto first = state_->try_send(std::move(v));
        if (first) co_return std::expected<void, T>{};
        if (first.error().why == SendFailure::closed) {
            co_return std::expected<void, T>(std::unexpect, std::move(first.error().value));
        }
        detail::SendOp<T> op(*state_, std::move(first.error().value));
        using Outcome = typename detail::SendOp<T>::Outcome;
        for (;;) {
            Outcome out = op.outcome();
            if (out == Outcome::sent) co_return std::expected<void, T>{};
            if (out == Outcome::closed) co_return std::expected<void, T>(std::unexpect, op.take_back());
            co_await detail::park(op, {});
        }
    }

    // The same for an OS thread: blocks while the channel is full.
    std::expected<void, T> blocking_send(T v) {
        auto first = state_->try_send(std::move(v));
        if (first) return {};
        if (first.error().why == SendFailure::closed) return std::expected<void, T>(std::unexpect, std::move(first.error().value));
        detail::SendOp<T> op(*state_, std::move(first.error().value));
        using Outcome = typename detail::SendOp<T>::Outcome;
        for (;;) {
            Outcome out = op.outcome();
            if (out == Outcome::sent) return {};
            if (out == Outcome::closed) return std::expected<void, T>(std::unexpect, op.take_back());
            detail::park_blocking(op, {});
        }
    }

    // Closes the channel for every sender; the receiver still gets what is
    // queued.
    void close() { state_->close(); }
    [[nodiscard]] bool is_closed() const { return state_->is_closed(); }
    // Items queued now.
    [[nodiscard]] std::size_t len() const { return state_->len(); }
    // None for an unbounded channel.
    [[nodiscard]] std::optional<std::size_t> capacity() const {
        if (state_->capacity == detail::kUnbounded) return std::nullopt;
        return state_->capacity;
    }
    // Whether both are senders of one channel.
    [[nodiscard]] bool same_channel(const Sender& other) const { return state_ == other.state_; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (state_ && state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->close();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            shut();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { shut(); }

    // The next item without waiting: empty or closed when there is none.
    std::expected<T, RecvError> try_recv() { return state_->try_recv(); }

    // The next item; none once the channel is closed and drained.
    Awaitable<std::optional<T>> recv() {
        auto op = state_->receive_op();
        for (;;) {
            auto r = state_->try_recv();
            if (r) co_return std::move(*r);
            if (r.error() == RecvError::closed) co_return std::nullopt;
            co_await detail::park(op, {});
        }
    }

    // The next item, or timed_out when the deadline comes first (an item
    // queued by then is still taken), or closed.
    Awaitable<std::expected<T, RecvError>> recv(Deadline deadline) {
        return detail::wait_loop(state_->receive_op(), deadline, [s = state_.get()] { return s->attempt(); },
                                 timed_out());
    }

    // The same for an OS thread.
    std::optional<T> blocking_recv() {
        auto r = blocking_recv(Deadline::never());
        if (r) return std::move(*r);
        return std::nullopt;
    }
    std::expected<T, RecvError> blocking_recv(Deadline deadline) {
        return detail::block_loop(state_->receive_op(), deadline, [s = state_.get()] { return s->attempt(); },
                                  timed_out());
    }
    std::expected<T, RecvError> blocking_recv_for(Duration d, Timers& timers = system_timers()) {
        return blocking_recv(timers.after(d));
    }

    // Refuses further items; those queued stay to be received, and senders
    // that wait get theirs back.
    void close() { state_->close(); }
    [[nodiscard]] bool is_closed() const { return state_->is_closed(); }
    [[nodiscard]] std::size_t len() const { return state_->len(); }

private:
    static std::expected<T, RecvError> timed_out() { return std::unexpected(RecvError::timed_out); }

    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    friend struct SelectSource<Receiver<T>>;

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void shut() {
        if (!state_) return;
        detail::Ring<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->close_locked();
            dropped.swap(state_->queue);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class U>
std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<U>>(capacity);
    return {Sender<U>(state), Receiver<U>(state)};
}

// A channel holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    return make_channel<T>(capacity == 0 ? 1 : capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    return make_channel<T>(detail::kUnbounded);
}

// In a select: the next item, or none when the channel is closed and drained.
template <class T>
struct SelectSource<Receiver<T>> {
    using Output = std::optional<T>;
    Receiver<T>& rx;

    std::optional<Output> poll() {
        auto r = rx.state_->attempt();
        if (!r) return std::nullopt;
        if (*r) return std::optional<Output>(std::in_place, std::move(**r));
        return std::optional<Output>(std::in_place);  // closed
    }
    bool arm(const detail::WaiterPtr& w) { return rx.state_->receive_op().arm(w); }
    void disarm(const detail::WaiterPtr& w) noexcept { rx.state_->receive_op().disarm(w); }
    [[nodiscard]] const Deadline* deadline() const { return nullptr; }
};

}  // namespace halvern::base::rt
