#pragma once
// What each worker of the runtime publishes about itself, for a watch from
// outside: `park_unpark` goes up when the worker starts and ends a handler
// and is odd exactly while it waits for work; `busy` is its busy time in
// nanoseconds, published after each handler. Inside one handler neither
// changes, so a worker whose counters stand still while not parked is stuck
// in one poll.

#include <atomic>
#include <cstdint>

namespace halvern::base::rt {

struct WorkerSample {
    std::uint64_t park_unpark = 1;
    std::uint64_t busy = 0;

    friend bool operator==(const WorkerSample&, const WorkerSample&) = default;
};

struct WorkerCounters {
    std::atomic<std::uint64_t> park_unpark{1};
    std::atomic<std::uint64_t> busy{0};

    [[nodiscard]] WorkerSample sample() const {
        return {park_unpark.load(std::memory_order_relaxed), busy.load(std::memory_order_relaxed)};
    }
};

}  // namespace halvern::base::rt
