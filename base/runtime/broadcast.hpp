#pragma once
// A lossy broadcast: every receiver gets every item sent after it
// subscribed, unless it falls more than `capacity` items behind; then it
// loses the oldest and its next receive reports how many (`lagged`, with the
// count), after which it goes on from the oldest item still kept. Sending
// never waits.
//
//   rt::Broadcast<AgentEvent> events(64);
//   auto rx = events.subscribe();
//   auto e = co_await rx.recv();   // e.error().why == RecvError::lagged ...

#include <cstddef>
#include <cstdint>
#include <deque>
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
class BroadcastReceiver;

// Why a broadcast receive gave no item: as RecvError, with the number of
// items lost when `why` is lagged.
struct BroadcastRecvError {
    RecvError why;
    std::uint64_t lost = 0;
    friend bool operator==(const BroadcastRecvError&, const BroadcastRecvError&) = default;
};

namespace detail {

template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    mutable std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> ring;        // the items numbered first_seq ...
    std::uint64_t first_seq = 0;
    std::size_t senders = 1;
    std::size_t receivers = 0;
    bool closed = false;
    WaitList waiters;

    [[nodiscard]] std::uint64_t end_seq() const { return first_seq + ring.size(); }

    std::expected<T, BroadcastRecvError> take(std::uint64_t& next) {
        std::lock_guard lock(mutex);
        if (next < first_seq) {
            std::uint64_t lost = first_seq - next;
            next = first_seq;
            return std::unexpected(BroadcastRecvError{RecvError::lagged, lost});
        }
        if (next < end_seq()) return ring[static_cast<std::size_t>(next++ - first_seq)];
        return std::unexpected(BroadcastRecvError{closed ? RecvError::closed : RecvError::empty});
    }

    std::optional<std::expected<T, BroadcastRecvError>> attempt(std::uint64_t& next) {
        auto r = take(next);
        if (!r && r.error().why == RecvError::empty) return std::nullopt;
        return r;
    }
    // Waits until something follows `next` or the broadcast closes.
    [[nodiscard]] auto receive_op(const std::uint64_t& next) {
        return ListOp(mutex, waiters, [this, &next] { return next != end_seq() || closed; });
    }
};

}  // namespace detail

template <class T>
class Broadcast {
public:
    explicit Broadcast(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
    Broadcast(const Broadcast& other) : state_(other.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Broadcast(Broadcast&&) noexcept = default;
    Broadcast& operator=(Broadcast other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Broadcast() { release(); }

    // Sends `v` to every receiver; gives how many there are (none: it is
    // dropped). The item pushed out of a full ring is destroyed outside the
    // lock.
    std::size_t send(T v) {
        std::optional<T> pushed_out;
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return 0;
        if (state_->receivers == 0) return 0;
        if (state_->ring.size() == state_->capacity) {
            pushed_out.emplace(std::move(state_->ring.front()));
            state_->ring.pop_front();
            ++state_->first_seq;
        }
        state_->ring.push_back(std::move(v));
        state_->waiters.wake_all();
        return state_->receivers;
    }

    // A receiver of what is sent from now on.
    [[nodiscard]] BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }
    [[nodiscard]] std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }
    // Ends the broadcast for every sender: receivers take what is kept, then
    // see closed.
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->waiters.wake_all();
    }

private:
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) {
            state_->closed = true;
            state_->waiters.wake_all();
        }
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
public:
    // A copy goes on from the same place.
    BroadcastReceiver(const BroadcastReceiver& other) : state_(other.state_), next_(other.next_) { count(+1); }
    BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(next_, other.next_);
        return *this;
    }
    ~BroadcastReceiver() { count(-1); }

    std::expected<T, BroadcastRecvError> try_recv() { return state_->take(next_); }

    Awaitable<std::expected<T, BroadcastRecvError>> recv() { return recv(Deadline::never()); }
    Awaitable<std::expected<T, BroadcastRecvError>> recv(Deadline deadline) {
        return detail::wait_loop(state_->receive_op(next_), deadline, [this] { return state_->attempt(next_); },
                                 timed_out());
    }

    std::expected<T, BroadcastRecvError> blocking_recv() { return blocking_recv(Deadline::never()); }
    std::expected<T, BroadcastRecvError> blocking_recv(Deadline deadline) {
        return detail::block_loop(state_->receive_op(next_), deadline, [this] { return state_->attempt(next_); },
                                  timed_out());
    }
    std::expected<T, BroadcastRecvError> blocking_recv_for(Duration d, Timers& timers = system_timers()) {
        return blocking_recv(timers.after(d));
    }

    // Items sent that this receiver has not taken yet (those lost included).
    [[nodiscard]] std::uint64_t len() const {
        std::lock_guard lock(state_->mutex);
        return state_->end_seq() - next_;
    }

private:
    friend class Broadcast<T>;
    friend struct SelectSource<BroadcastReceiver<T>>;

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        next_ = state_->end_seq();
        ++state_->receivers;
    }

    void count(int delta) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receivers += static_cast<std::size_t>(delta);
    }

    static std::expected<T, BroadcastRecvError> timed_out() {
        return std::unexpected(BroadcastRecvError{RecvError::timed_out});
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;
};

// In a select: an item, lagged (with the count) or closed.
template <class T>
struct SelectSource<BroadcastReceiver<T>> {
    using Output = std::expected<T, BroadcastRecvError>;
    BroadcastReceiver<T>& rx;

    std::optional<Output> poll() { return rx.state_->attempt(rx.next_); }
    bool arm(const detail::WaiterPtr& w) { return rx.state_->receive_op(rx.next_).arm(w); }
    void disarm(const detail::WaiterPtr& w) noexcept { rx.state_->receive_op(rx.next_).disarm(w); }
    [[nodiscard]] const Deadline* deadline() const { return nullptr; }
};

}  // namespace halvern::base::rt
