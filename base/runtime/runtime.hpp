#pragma once
// The async runtime: one multi-threaded io_context on named worker threads
// ("halvern-async-K"), tasks on strands, and a blocking pool.
//
//   rt::Runtime runtime;                          // workers and the pool start
//   auto relay = runtime.spawn("halvern-relay", relay_task(...));
//   ...
//   runtime.stop();                               // or let it go out of scope

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/timers.hpp"
#include "base/runtime/worker_counters.hpp"

namespace halvern::base::rt {

struct RuntimeOptions {
    std::size_t workers = 0;           // 0: one per hardware thread, at least 2
    std::size_t blocking_idle = 2;     // blocking threads kept ready
    std::size_t blocking_max = 64;     // blocking threads at most
    std::string name = "halvern";      // threads are "{name}-async-K", "{name}-block-K"
    bool worker_counters = true;       // false: handlers run unpublished (for the benchmark's peer)
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    // Stops and joins, then drops the tasks that have not ended.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] Executor executor() const;
    [[nodiscard]] BlockingPool& blocking();
    [[nodiscard]] Timers& timers() const { return system_timers(); }
    [[nodiscard]] std::size_t workers() const;
    // Each worker's counters as last published, by index: a worker whose
    // counters stand still while it is not parked is inside one handler.
    [[nodiscard]] std::vector<WorkerSample> worker_samples() const;

    template <class T>
    JoinHandle<T> spawn(std::string name, Awaitable<T> task) {
        return rt::spawn(executor(), std::move(name), std::move(task));
    }

    // Stops the workers (each finishes the step it is running) and the
    // blocking pool, and joins their threads. Tasks that have not ended are
    // not resumed again; their frames are destroyed with the runtime. Called
    // on a worker it only asks the workers to stop; the destructor joins.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether the calling thread is a worker of a Runtime (where nothing may
// block).
[[nodiscard]] bool on_runtime_worker();
// Marks (or unmarks) the calling thread as a worker; the runtime marks its
// own threads, tests mark theirs to take the worker's path.
void mark_runtime_worker(bool worker = true);

}  // namespace halvern::base::rt
