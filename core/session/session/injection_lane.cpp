#include "core/session/session/injection_lane.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "base/thread.hpp"

namespace halvern::core::session {
namespace {

// Each batch's timing at trace level ("halvern_session::lane=trace"): when
// its messages were offered, when the lane took them and when their
// injection was written. Wall clock microseconds, to be set beside packet
// captures and the X server's event times.
constexpr const char* kLaneTarget = "halvern_session::lane";
constexpr const char* kSessionTarget = "halvern_core::agent";

std::int64_t wall_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

InjectionLane::InjectionLane(std::string session, std::size_t bound, Inject inject, Batch batch)
    : session_(std::move(session)), bound_(bound), inject_(std::move(inject)), batch_(std::move(batch)) {
    thread_ = base::spawn_thread("halvern-input-lane", [this] { run(); });
}

InjectionLane::~InjectionLane() { stop(); }

bool InjectionLane::offer(protocol::InputMessage message, bool must_pass) {
    bool was_empty = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        if (queue_.size() >= bound_ && !must_pass) return false;
        // A release right behind the same release adds nothing.
        if (queue_.size() >= bound_ && !queue_.empty() && queue_.back().message == message) return true;
        was_empty = queue_.empty();
        queue_.push_back({std::move(message), {}, wall_us()});
    }
    // The thread waits only on an empty queue; otherwise it takes this one
    // with the rest.
    if (was_empty) wake_.notify_one();
    return true;
}

void InjectionLane::after_queued(std::function<void()> call) {
    bool was_empty = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        was_empty = queue_.empty();
        queue_.push_back({std::nullopt, std::move(call)});
    }
    if (was_empty) wake_.notify_one();
}

std::size_t InjectionLane::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void InjectionLane::stop() {
    std::uint64_t left = 0;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        stopping_flag_.store(true, std::memory_order_relaxed);
        for (const auto& item : queue_) left += item.message ? 1 : 0;
        queue_.clear();
    }
    wake_.notify_one();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    const std::uint64_t dropped = dropped_.exchange(0) + left;
    if (dropped > 0) {
        HLOG_DEBUG(kSessionTarget, "input lane: queued input dropped: the session's input has ended",
                   {"session", session_}, {"dropped", dropped});
    }
}

// The first offer's time, then each next one's as +µs after it.
std::string InjectionLane::offer_times(const std::deque<Item>& batch) {
    std::string out;
    std::int64_t first = 0;
    for (const auto& item : batch) {
        if (!item.message) continue;
        if (out.empty()) {
            first = item.offered_us;
            out = std::to_string(first);
        } else {
            out += ",+" + std::to_string(item.offered_us - first);
        }
    }
    return out;
}

void InjectionLane::run() {
    std::deque<Item> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            batch.swap(queue_);
        }
        const std::int64_t taken_us = wall_us();
        auto inject_all = [&] {
            for (const auto& item : batch) {
                if (stopping_flag_.load(std::memory_order_relaxed)) {
                    if (item.message) dropped_.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                if (item.call) {
                    item.call();
                } else if (ended_.load(std::memory_order_relaxed) || !inject_(*item.message)) {
                    ended_.store(true, std::memory_order_release);
                    dropped_.fetch_add(1, std::memory_order_relaxed);
                }
            }
        };
        if (batch_) {
            batch_(inject_all);
        } else {
            inject_all();
        }
        HLOG_TRACE(kLaneTarget, "input lane: batch injected", {"session", session_}, {"n", batch.size()},
                   {"offered_us", offer_times(batch)}, {"taken_us", taken_us}, {"written_us", wall_us()});
        batch.clear();
    }
}

}  // namespace halvern::core::session
