#include "base/runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "base/runtime/counted_executor.hpp"
#include "base/runtime/in_place.hpp"
#include "base/runtime/wait.hpp"
#include "base/thread.hpp"

namespace halvern::base::rt {

namespace asio = boost::asio;

namespace {

// The counters a worker publishes, and how deep it is in handlers now (a
// handler may run another inline: only the outermost one counts).
struct WorkerSlot {
    WorkerCounters* counters = nullptr;
    int depth = 0;
    std::chrono::steady_clock::time_point started{};
};
thread_local WorkerSlot t_slot;

void publish_enter(WorkerSlot& s) {
    s.started = std::chrono::steady_clock::now();
    s.counters->park_unpark.fetch_add(1, std::memory_order_release);
}

void publish_leave(WorkerSlot& s) {
    const auto busy = std::chrono::steady_clock::now() - s.started;
    s.counters->busy.fetch_add(static_cast<std::uint64_t>(std::chrono::nanoseconds(busy).count()),
                               std::memory_order_relaxed);
    s.counters->park_unpark.fetch_add(1, std::memory_order_release);
}

thread_local bool t_runtime_worker = false;
// The context a Runtime's worker runs, for a spare to take over.
thread_local asio::io_context* t_worker_context = nullptr;
thread_local std::optional<RuntimeHere> t_here;

// Runs `context`'s work on the calling thread until `done` is set.
void run_spare(asio::io_context& context, const std::atomic<bool>& done, const std::optional<RuntimeHere>& here,
               WorkerCounters* counters) {
    t_runtime_worker = true;
    // It stands in for the blocked worker, under that worker's counters.
    t_slot = WorkerSlot{counters, 0, {}};
    t_worker_context = &context;
    ScopedRuntimeHere scoped(here);
    while (!done.load(std::memory_order_acquire) && !context.stopped()) {
        run_guarded([&] { context.run_one_for(std::chrono::milliseconds(20)); });
    }
}
}  // namespace

namespace detail {

WorkerSlotRef enter_handler() noexcept {
    WorkerSlot* slot = t_slot.counters ? &t_slot : nullptr;
    if (slot && slot->depth++ == 0) publish_enter(*slot);
    return slot;
}

void leave_handler(WorkerSlotRef slot) noexcept {
    auto* s = static_cast<WorkerSlot*>(slot);
    if (s && --s->depth == 0) publish_leave(*s);
}

}  // namespace detail

bool on_runtime_worker() { return t_runtime_worker; }

void mark_runtime_worker(bool worker) { t_runtime_worker = worker; }

std::optional<RuntimeHere> runtime_here() { return t_here; }

ScopedRuntimeHere::ScopedRuntimeHere(std::optional<RuntimeHere> here) : previous_(std::move(t_here)) {
    t_here = std::move(here);
}

ScopedRuntimeHere::~ScopedRuntimeHere() { t_here = std::move(previous_); }

void block_in_place(const std::function<void()>& call) {
    asio::io_context* context = t_runtime_worker ? t_worker_context : nullptr;
    if (context == nullptr) {
        call();
        return;
    }
    std::atomic<bool> done{false};
    std::optional<std::thread> spare;
    // The blocked worker is out of its poll while the spare serves in its
    // place: its handler's time so far is published, and counts again after.
    WorkerSlot& slot = t_slot;
    const bool in_handler = slot.counters && slot.depth > 0;
    if (in_handler) publish_leave(slot);
    try {
        spare.emplace(spawn_thread(current_thread_name() + "-spare", [context, &done, here = t_here,
                                                                      counters = slot.counters] {
            run_spare(*context, done, here, counters);
        }));
    } catch (const std::system_error&) {
        // No spare to be had: the call holds this worker, as a plain call would.
    }
    struct Rejoin {
        std::atomic<bool>& done;
        std::optional<std::thread>& spare;
        WorkerSlot& slot;
        bool in_handler;
        ~Rejoin() {
            done.store(true, std::memory_order_release);
            if (spare && spare->joinable()) spare->join();
            if (in_handler) publish_enter(slot);
        }
    } rejoin{done, spare, slot, in_handler};
    call();
}

struct Runtime::Impl {
    explicit Impl(const RuntimeOptions& options)
        : worker_count(options.workers != 0 ? options.workers
                                            : std::max<std::size_t>(2, std::thread::hardware_concurrency())),
          context(static_cast<int>(worker_count)),
          counters(new WorkerCounters[worker_count]),
          counted(options.worker_counters),
          work(asio::make_work_guard(context)),
          pool(options.blocking_idle, options.blocking_max, options.name + "-block") {
        detail::keep_timer_waits(context);
        for (std::size_t k = 1; k <= worker_count; ++k) {
            threads.push_back(spawn_thread(options.name + "-async-" + std::to_string(k),
                                           [this, k] { run_worker(counters[k - 1]); }));
        }
    }

    [[nodiscard]] Executor executor() const {
        if (!counted) return context.get_executor();
        return detail::Counted<asio::io_context::executor_type>(context.get_executor());
    }

    void run_worker(WorkerCounters& mine) {
        t_runtime_worker = true;
        t_worker_context = &context;
        t_slot = WorkerSlot{&mine, 0, {}};
        ScopedRuntimeHere here(RuntimeHere{executor(), &system_timers()});
        // A handler that throws is reported by run_guarded; the worker goes on.
        while (!run_guarded([this] { context.run(); })) {
        }
    }

    void stop() {
        // A worker only asks, and never waits for the lock: whoever holds it
        // may be joining that very worker.
        if (t_runtime_worker) {
            context.stop();
            return;
        }
        std::lock_guard lock(stop_mutex);
        work.reset();
        context.stop();
        for (auto& t : threads) {
            if (t.joinable()) t.join();
        }
        pool.stop();
    }

    std::size_t worker_count;
    mutable asio::io_context context;
    std::unique_ptr<WorkerCounters[]> counters;
    bool counted;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    BlockingPool pool;
    std::vector<std::thread> threads;
    std::mutex stop_mutex;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() { impl_->stop(); }

Executor Runtime::executor() const { return impl_->executor(); }

std::vector<WorkerSample> Runtime::worker_samples() const {
    std::vector<WorkerSample> out;
    out.reserve(impl_->worker_count);
    for (std::size_t k = 0; k < impl_->worker_count; ++k) out.push_back(impl_->counters[k].sample());
    return out;
}

BlockingPool& Runtime::blocking() { return impl_->pool; }

std::size_t Runtime::workers() const { return impl_->worker_count; }

void Runtime::stop() { impl_->stop(); }

}  // namespace halvern::base::rt
