#include "base/runtime/runtime.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/runtime/wait.hpp"
#include "base/thread.hpp"

namespace halvern::base::rt {

namespace asio = boost::asio;

namespace {
thread_local bool t_runtime_worker = false;
}  // namespace

bool on_runtime_worker() { return t_runtime_worker; }

void mark_runtime_worker(bool worker) { t_runtime_worker = worker; }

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
