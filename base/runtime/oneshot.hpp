#pragma once
// A one-shot reply: one value, sent once, received once, by a coroutine or an
// OS thread.
//
//   auto [reply, answer] = rt::oneshot<Verdict>();
//
// The receiver sees a value, or `closed` when the sender went (or sent
// nothing and was closed) without sending; the sender's send fails, handing
// its value back, once the receiver is gone or closed, so a late answer can be
// undone.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime/errors.hpp"
#include "base/runtime/select_source.hpp"
#include "base/runtime/wait.hpp"

namespace halvern::base::rt {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {

template <class T>
struct OneshotState {
    mutable std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;  // sent, or gone without sending
    bool receiver_done = false;
    WaitList receivers;

    [[nodiscard]] auto receive_op() {
        return ListOp(mutex, receivers, [this] { return value.has_value() || sender_done; });
    }

    void end_sender() {
        std::lock_guard lock(mutex);
        sender_done = true;
        receivers.wake_all();
    }

    std::expected<T, RecvError> try_recv() {
        std::lock_guard lock(mutex);
        if (value) {
            T v = std::move(*value);
            value.reset();
            sender_done = true;
            return v;
        }
        return std::unexpected(sender_done ? RecvError::closed : RecvError::empty);
    }

    std::optional<std::expected<T, RecvError>> attempt() {
        auto r = try_recv();
        if (!r && r.error() == RecvError::empty) return std::nullopt;
        return r;
    }
};

}  // namespace detail

template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { drop(); }

    // Sends the value. Fails, handing it back, when the receiver is gone or
    // closed, or when a value was sent already.
    std::expected<void, T> send(T v) {
        if (!state_) return std::expected<void, T>(std::unexpect, std::move(v));
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->sender_done = true;
        if (state->receiver_done) return std::expected<void, T>(std::unexpect, std::move(v));
        state->value.emplace(std::move(v));
        state->receivers.wake_all();
        return {};
    }

    // Whether nobody will take a value any more.
    [[nodiscard]] bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_done;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

    void drop() {
        if (state_) std::exchange(state_, nullptr)->end_sender();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;  // closed from the start
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { drop(); }

    // The value now: empty while the sender may still send; closed when it
    // never will (or the value was taken).
    std::expected<T, RecvError> try_recv() {
        if (!state_) return std::unexpected(RecvError::closed);
        return state_->try_recv();
    }

    // Waits for the value; closed when the sender went without sending.
    Awaitable<std::expected<T, RecvError>> recv() { return recv(Deadline::never()); }
    // Or timed_out when the deadline comes first (the receiver stays usable).
    Awaitable<std::expected<T, RecvError>> recv(Deadline deadline) {
        if (!state_) return closed_now();
        return detail::wait_loop(state_->receive_op(), deadline, [s = state_.get()] { return s->attempt(); },
                                 timed_out());
    }

    std::expected<T, RecvError> blocking_recv() { return blocking_recv(Deadline::never()); }
    std::expected<T, RecvError> blocking_recv(Deadline deadline) {
        if (!state_) return std::unexpected(RecvError::closed);
        return detail::block_loop(state_->receive_op(), deadline, [s = state_.get()] { return s->attempt(); },
                                  timed_out());
    }
    std::expected<T, RecvError> blocking_recv_for(Duration d, Timers& timers = system_timers()) {
        return blocking_recv(timers.after(d));
    }

    // Refuses the value from now on; one sent already stays receivable.
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_done = true;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    friend struct SelectSource<OneshotReceiver<T>>;

    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

    static std::expected<T, RecvError> timed_out() { return std::unexpected(RecvError::timed_out); }
    static Awaitable<std::expected<T, RecvError>> closed_now() { co_return std::unexpected(RecvError::closed); }

    void drop() {
        if (!state_) return;
        std::optional<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_done = true;
            dropped.swap(state_->value);
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// In a select: the value, or closed.
template <class T>
struct SelectSource<OneshotReceiver<T>> {
    using Output = std::expected<T, RecvError>;
    OneshotReceiver<T>& rx;

    std::optional<Output> poll() {
        if (!rx.state_) return Output(std::unexpected(RecvError::closed));
        return rx.state_->attempt();
    }
    bool arm(const detail::WaiterPtr& w) { return rx.state_ && rx.state_->receive_op().arm(w); }
    void disarm(const detail::WaiterPtr& w) noexcept {
        if (rx.state_) rx.state_->receive_op().disarm(w);
    }
    [[nodiscard]] const Deadline* deadline() const { return nullptr; }
};

}  // namespace halvern::base::rt
