#include "core/session/session/injection_lane.hpp"

#include <vector>

#include "base/thread.hpp"

namespace halvern::core::session {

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
        queue_.push_back({std::move(message), {}});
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
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        stopping_flag_.store(true, std::memory_order_relaxed);
        queue_.clear();
    }
    wake_.notify_one();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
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
        auto inject_all = [&] {
            for (const auto& item : batch) {
                if (stopping_flag_.load(std::memory_order_relaxed)) break;
                if (item.call) {
                    item.call();
                } else if (!ended_.load(std::memory_order_relaxed) && !inject_(*item.message)) {
                    ended_.store(true, std::memory_order_release);
                }
            }
        };
        if (batch_) {
            batch_(inject_all);
        } else {
            inject_all();
        }
        batch.clear();
    }
}

}  // namespace halvern::core::session
