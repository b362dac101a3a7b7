// The scripted notifier.

#include <chrono>

#include "platform/shell/notifications.hpp"

namespace halvern::platform::shell {

// Records each notification and answers it with the next scripted error, blocking the caller while
// held. One mutex guards the state, and one condition variable serves both blocked shows and tests
// waiting for them to arrive. To catch a show midway, call hold() first, then wait_for_waiting(),
// then release().
base::Result<void> SimNotifier::show(const Notification& notification) {
    std::unique_lock lock(mutex_);
    shown_.push_back(notification);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    --waiting_;
    changed_.notify_all();
    if (failures_.empty()) return {};
    std::string error = std::move(failures_.front());
    failures_.erase(failures_.begin());
    // An empty entry uses up its turn as a success.
    if (error.empty()) return {};
    return base::fail(error);
}

std::vector<Notification> SimNotifier::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

void SimNotifier::fail_next(std::vector<std::string> errors) {
    std::lock_guard lock(mutex_);
    failures_ = std::move(errors);
}

void SimNotifier::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void SimNotifier::release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
}

std::size_t SimNotifier::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

bool SimNotifier::wait_for_waiting(std::size_t count) const {
    std::unique_lock lock(mutex_);
    // Returns false if the count is not reached within 20 seconds.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= count; });
}

}  // namespace halvern::platform::shell
