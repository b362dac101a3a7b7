#pragma once
// A wake-up for a loop that waits on it: a notification given while nothing
// waits is kept for the next wait; many collapse into one.

#include <condition_variable>
#include <mutex>

#include "base/time.hpp"

namespace halvern::core::records {

class Notify {
public:
    void notify() {
        {
            std::lock_guard lock(mutex_);
            pending_ = true;
        }
        cv_.notify_all();
    }
    // Takes a kept notification without waiting.
    bool take() {
        std::lock_guard lock(mutex_);
        bool was = pending_;
        pending_ = false;
        return was;
    }
    // Waits up to `timeout` for a notification; true when one came.
    bool wait_for(base::Duration timeout) {
        std::unique_lock lock(mutex_);
        bool got = cv_.wait_for(lock, timeout, [&] { return pending_; });
        pending_ = false;
        return got;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool pending_ = false;
};

}  // namespace halvern::core::records
