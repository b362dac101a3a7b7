#include "base/runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/runtime/in_place.hpp"
#include "base/runtime/wait.hpp"
#include "base/thread.hpp"

namespace halvern::base::rt {

namespace asio = boost::asio;

namespace {
thread_local bool t_runtime_worker = false;
// The context a Runtime's worker runs, for a spare to take over.
thread_local asio::io_context* t_worker_context = nullptr;
thread_local std::optional<RuntimeHere> t_here;

// Runs `context`'s work on the calling thread until `done` is set.
void run_spare(asio::io_context& context, const std::atomic<bool>& done, const std::optional<RuntimeHere>& here) {
    t_runtime_worker = true;
    t_worker_context = &context;
    ScopedRuntimeHere scoped(here);
    while (!done.load(std::memory_order_acquire) && !context.stopped()) {
        run_guarded([&] { context.run_one_for(std::chrono::milliseconds(20)); });
    }
}
}  // namespace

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
    try {
        spare.emplace(spawn_thread(current_thread_name() + "-spare",
                                   [context, &done, here = t_here] { run_spare(*context, done, here); }));
    } catch (const std::system_error&) {
        // No spare to be had: the call holds this worker, as a plain call would.
    }
    struct Rejoin {
        std::atomic<bool>& done;
        std::optional<std::thread>& spare;
        ~Rejoin() {
            done.store(true, std::memory_order_release);
            if (spare && spare->joinable()) spare->join();
        }
    } rejoin{done, spare};
    call();
}

struct Runtime::Impl {
    explicit Impl(const RuntimeOptions& options)
        : worker_count(options.workers != 0 ? options.workers
                                            : std::max<std::size_t>(2, std::thread::hardware_concurrency())),
          context(static_cast<int>(worker_count)),
          work(asio::make_work_guard(context)),
          pool(options.blocking_idle, options.blocking_max, options.name + "-block") {
        detail::keep_timer_waits(context);
        for (std::size_t k = 1; k <= worker_count; ++k) {
            threads.push_back(spawn_thread(options.name + "-async-" + std::to_string(k), [this] { run_worker(); }));
        }
    }

    void run_worker() {
        t_runtime_worker = true;
        t_worker_context = &context;
        ScopedRuntimeHere here(RuntimeHere{context.get_executor(), &system_timers()});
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
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    BlockingPool pool;
    std::vector<std::thread> threads;
    std::mutex stop_mutex;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() { impl_->stop(); }

Executor Runtime::executor() const { return impl_->context.get_executor(); }

BlockingPool& Runtime::blocking() { return impl_->pool; }

std::size_t Runtime::workers() const { return impl_->worker_count; }

void Runtime::stop() { impl_->stop(); }

}  // namespace halvern::base::rt
