#pragma once
// For tests: a manual clock whose machine can sleep. It reads a ManualClock
// and adds the time suspended to the boot and wall readings only, as the
// machine's clocks do (CLOCK_BOOTTIME counts a suspend, the monotonic clock
// does not), so timers on the ManualClock stand through a suspend.

#include <mutex>

#include "base/time.hpp"

namespace halvern::base::testing {

class SuspendingClock final : public Clock {
public:
    explicit SuspendingClock(const ManualClock& awake) : awake_(awake) {}

    [[nodiscard]] Instant now() const override { return awake_.now(); }
    [[nodiscard]] std::int64_t wall_unix_ms() const override {
        std::lock_guard lock(mutex_);
        return awake_.wall_unix_ms() + to_ms(slept_);
    }
    [[nodiscard]] Duration since_boot() const override {
        std::lock_guard lock(mutex_);
        return awake_.since_boot() + slept_;
    }

    // The machine sleeps for `d`.
    void suspend(Duration d) {
        std::lock_guard lock(mutex_);
        slept_ += d;
    }

private:
    const ManualClock& awake_;
    mutable std::mutex mutex_;
    Duration slept_{};
};

}  // namespace halvern::base::testing
