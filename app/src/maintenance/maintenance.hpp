#pragma once
// The process-wide mark that one driver maintenance operation (install,
// reinstall or removal) runs: taken with a compare-and-set, so a second
// start while one runs is refused, and read without a lock.

#include <atomic>

namespace halvern::app::maintenance {

[[nodiscard]] std::atomic<bool>& fakerinput_maintenance_flag();

// Whether an operation runs now.
[[nodiscard]] inline bool fakerinput_maintenance_running() {
    return fakerinput_maintenance_flag().load(std::memory_order_acquire);
}

// Takes the mark; false when an operation already holds it.
[[nodiscard]] bool begin_fakerinput_maintenance();
void end_fakerinput_maintenance();

}  // namespace halvern::app::maintenance
