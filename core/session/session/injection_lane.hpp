#pragma once
// A session's injection side: one thread of its own injects the viewer's
// accepted input in arrival order, so that the task that reads the peer's
// events never waits on the injector. What arrives while a call runs is
// taken as one batch, whose injection calls are flushed to the system once.
// The queue has a bound: a message offered past it is refused, and the
// caller handles the backlog (releases always go in, so nothing stays held).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "protocol/input_message.hpp"

namespace halvern::core::session {

// Messages a lane holds before it refuses presses and moves: about a
// quarter of a second of a 1,000 Hz mouse with keys beside it.
inline constexpr std::size_t kInjectionLaneBound = 256;

class InjectionLane {
public:
    // Injects one message on the lane's thread; false when the session's
    // input has ended (nothing more is injected then).
    using Inject = std::function<bool(const protocol::InputMessage&)>;
    // Runs around each batch on the lane's thread (the batch's flush).
    using Batch = std::function<void(const std::function<void()>& inject_all)>;

    InjectionLane(std::string session, std::size_t bound, Inject inject, Batch batch = {});
    ~InjectionLane();
    InjectionLane(const InjectionLane&) = delete;
    InjectionLane& operator=(const InjectionLane&) = delete;

    // Queues `message`; false when the queue is at its bound and the
    // message may be refused (a release is queued past the bound).
    [[nodiscard]] bool offer(protocol::InputMessage message, bool must_pass);
    // Runs `call` on the lane's thread after what is queued now, past the
    // bound (a release of what the session holds keeps its place).
    void after_queued(std::function<void()> call);
    // Set once an injection said the session's input ended.
    [[nodiscard]] bool ended() const { return ended_.load(std::memory_order_acquire); }
    // Messages queued and not yet taken by the lane's thread.
    [[nodiscard]] std::size_t queued() const;
    // Ends the lane: what is queued is dropped, the rest of the batch in
    // progress too, its call in progress finishes and the thread is joined;
    // the messages that were not injected once the session's input had
    // ended are counted in one line. Safe to call twice.
    void stop();

private:
    void run();

    const std::string session_;
    const std::size_t bound_;
    Inject inject_;
    Batch batch_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    struct Item {
        std::optional<protocol::InputMessage> message;
        std::function<void()> call;
        std::int64_t offered_us = 0;  // the wall clock's, for the trace of a batch's timing
    };
    static std::string offer_times(const std::deque<Item>& batch);
    std::deque<Item> queue_;
    bool stopping_ = false;
    std::atomic<bool> stopping_flag_{false};
    std::atomic<bool> ended_{false};
    std::atomic<std::uint64_t> dropped_{0};  // messages not injected past the end
    std::thread thread_;
};

}  // namespace halvern::core::session
