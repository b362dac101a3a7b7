#pragma once
// The typing worker of an open FakerInput connection: one thread at most,
// started when the input queue or the button watch has work, running the
// queue's passes under the backend lock and waiting on the connection's
// condition between them, never sleeping with the lock held; it ends when
// nothing is queued or watched.

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "base/time.hpp"
#include "input/lib/backend.hpp"

namespace halvern::input {

// What the worker replays through besides the connection.
struct TypingWorkerParts {
    SystemInjection* system = nullptr;
    CursorSync* sync = nullptr;
    platform::CursorSystem* cursor = nullptr;
    KeyRepeat* repeat = nullptr;  // none where the system repeats keys itself
    const base::Clock* clock = nullptr;
    // Starts the named thread; the real one by default. It throws
    // `std::system_error` when no thread can be created.
    std::function<std::thread(std::string, std::function<void()>)> spawn;
    PressWindows* press_windows = nullptr;  // none: the button watch names no windows
    // The flush's short waits; none: a real sleep.
    std::function<void(base::Duration)> sleep;
};

void run_typing_worker(FakerInputConnection& connection, const TypingWorkerParts& parts);

// After a change of the queue or the button watch, with the backend lock
// held and the two change counters as they were before it: starts a worker
// when there is work and none runs, and wakes the waiting one.
void wake_typing_worker(FakerInputConnection& connection, const TypingWorkerParts& parts, std::uint64_t queue_before,
                        std::uint64_t watch_before);

}  // namespace halvern::input
