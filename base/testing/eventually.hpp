#pragma once
// For tests: waits, in real time and bounded, until `done()` holds, for work
// another thread does that a test cannot be told of (a log line, a file, a
// task that has parked). Never for a timer: tests move their manual clock.
// False when `limit` passed first, a guard against a test that hangs.

#include <chrono>
#include <thread>

namespace halvern::base::testing {

template <class Done>
bool eventually(Done done, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace halvern::base::testing
