#pragma once
// A wake-up one thread gives another that sleeps in a platform wait (a
// capture source's `wait` takes its descriptor): a counter that is readable
// once woken, until it is drained. Wakes given before the sleeper waits are
// not lost, and many wakes are drained at once. Never blocks.

#include <optional>

#include "base/error.hpp"

namespace halvern::platform {

class WakeEvent {
public:
    // Made at once; when the system gives no counter, `descriptor()` is -1
    // and `failure()` says why (the waits then take no wake-up).
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // Readable from the first `wake` until `drain`.
    [[nodiscard]] int descriptor() const { return fd_; }
    [[nodiscard]] const std::optional<base::Error>& failure() const { return failure_; }

    void wake() const;
    void drain() const;

private:
    int fd_ = -1;
    std::optional<base::Error> failure_;
};

}  // namespace halvern::platform
