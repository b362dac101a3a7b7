#pragma once
// The stall watch's shared liveness record and its stop flag. The runtime's
// ticker, the watch thread and the closures it runs on the main thread each
// hold the record; every field but the epoch is one atomic word, read and
// written without a lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/time.hpp"

namespace halvern::app::stall_watch {

struct WatchRecord {
    explicit WatchRecord(base::Instant epoch, std::uint32_t main_thread_id = 0)
        : epoch(epoch), main_thread_id(main_thread_id) {}

    // The zero point of the millisecond values below.
    const base::Instant epoch;
    // The number of the last probe the main thread ran (0 before the first)
    // and when it ran it.
    std::atomic<std::uint64_t> answered_seq{0};
    std::atomic<std::uint64_t> answered_at_ms{0};
    // When the runtime's ticker last ticked; 0 before the first tick.
    std::atomic<std::uint64_t> tick_ms{0};
    // The main thread's OS thread id; 0 while not noted (its stack cannot be
    // taken then).
    std::atomic<std::uint32_t> main_thread_id{0};
};

// `at` as whole milliseconds since the record's epoch, 0 before it.
[[nodiscard]] std::uint64_t ms_since_epoch(const WatchRecord& record, base::Instant at);

// What the watch thread keeps of its nudges from outside the runtime: at
// most one is outstanding.
struct NudgeState {
    // Each nudge task overwrites it with its own number.
    std::shared_ptr<std::atomic<std::uint64_t>> ran = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t handed = 0;
    std::optional<base::Instant> last_handed_at;
    bool waiting_said = false;
};

// The process-wide stop flag: set once by the exit, never cleared; the
// ticker and the watch thread end within a second of it.
[[nodiscard]] std::atomic<bool>& stop_flag();

}  // namespace halvern::app::stall_watch
