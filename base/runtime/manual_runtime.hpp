#pragma once
// A runtime for tests, driven by the test's own thread, with a manual clock.
// Nothing runs until the test says so, and time moves only when it says so:
//
//   rt::ManualRuntime sim;
//   auto [tx, rx] = rt::channel<Command>(8);
//   auto loop = sim.spawn("loop", serve(std::move(rx), sim.timers()));
//   sim.run_until_idle();           // the loop parks on its inputs
//   tx.try_send(Command::Ping);
//   sim.advance(500ms);             // a 500 ms tick fires once, exactly
//
// `advance` walks through the armed deadlines one at a time and runs until
// idle after each, so a tick every 500 ms fires four times in `advance(2s)`.
// Items sent from the test's thread are taken by the next run. Blocking jobs
// run on real threads (`blocking()`); their results arrive when they arrive.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/timers.hpp"

namespace halvern::base::rt {

class ManualRuntime {
public:
    ManualRuntime();
    // Drops the tasks that have not ended.
    ~ManualRuntime();
    ManualRuntime(const ManualRuntime&) = delete;
    ManualRuntime& operator=(const ManualRuntime&) = delete;

    [[nodiscard]] Executor executor() const;
    [[nodiscard]] ManualClock& clock() { return clock_; }
    [[nodiscard]] ManualTimers& timers() { return timers_; }
    // Started on first use.
    [[nodiscard]] BlockingPool& blocking();

    template <class T>
    JoinHandle<T> spawn(std::string name, Awaitable<T> task) {
        return rt::spawn(executor(), std::move(name), std::move(task));
    }

    // Runs every ready handler, and those they make ready, until none is
    // left. Gives how many ran.
    std::size_t run_until_idle();
    // Runs until idle, then moves the clock forward by `d` (see above).
    void advance(Duration d);

    // Runs `task` until it ends, without moving the clock; throws
    // std::logic_error when it is left waiting (for time, or for an input
    // the test has not given yet).
    template <class T>
    T run(Awaitable<T> task) {
        auto handle = spawn("manual-runtime-run", std::move(task));
        run_until_idle();
        auto end = handle.try_join();
        if (!end) throw std::logic_error("ManualRuntime::run: the task is still waiting");
        if (!*end) throw std::runtime_error(end->error().display());
        if constexpr (!std::is_void_v<T>) return std::move(**end);
    }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    ManualClock clock_;
    ManualTimers timers_;
};

}  // namespace halvern::base::rt
