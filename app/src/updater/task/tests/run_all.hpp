#pragma once
// Runs a manual runtime until nothing is left to do, the work on its real
// blocking threads included.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime/manual_runtime.hpp"

namespace halvern::app::updater::testing {

inline void run_all(base::rt::ManualRuntime& sim) {
    for (int spins = 0; spins < 100000; ++spins) {
        sim.run_until_idle();
        if (sim.blocking().busy() == 0) {
            sim.run_until_idle();
            if (sim.blocking().busy() == 0) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "blocking work never ended";
}

}  // namespace halvern::app::updater::testing
