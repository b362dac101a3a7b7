#include "base/time.hpp"

#include <ctime>

namespace halvern::base {

Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }

std::int64_t SystemClock::wall_unix_ms() const {
    return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Duration SystemClock::since_boot() const {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

const Clock& system_clock() {
    // Never destroyed: threads may still read it while the process exits.
    static const SystemClock* clock = new SystemClock();
    return *clock;
}

ManualClock::ManualClock(std::int64_t wall_unix_ms, Duration since_boot)
    // Start far from the steady clock's epoch so that instants minus a few
    // hours never underflow in tests.
    : now_(Instant{} + std::chrono::hours(24 * 365)), wall_(Millis(wall_unix_ms)), since_boot_(since_boot) {}

Instant ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::int64_t ManualClock::wall_unix_ms() const {
    std::lock_guard lock(mutex_);
    return std::chrono::floor<Millis>(wall_).count();
}

Duration ManualClock::since_boot() const {
    std::lock_guard lock(mutex_);
    return since_boot_;
}

void ManualClock::advance(Duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    wall_ += d;
    since_boot_ += d;
}

void ManualClock::set_wall_unix_ms(std::int64_t ms) {
    std::lock_guard lock(mutex_);
    wall_ = Millis(ms);
}

}  // namespace halvern::base
