/*
 * Polls an io_context on the calling thread and moves a manual clock between polls.
 */
#include "base/runtime/manual_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/runtime/in_place.hpp"

namespace halvern::base::rt {

namespace asio = boost::asio;

struct ManualRuntime::Impl {
    asio::io_context context{1};
    // Without this guard, a poll that finds no work left would stop the context, and later polls
    // would run nothing.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::unique_ptr<BlockingPool> pool;
};

ManualRuntime::ManualRuntime() : impl_(std::make_unique<Impl>()), timers_(clock_) {}

ManualRuntime::~ManualRuntime() {
    if (impl_->pool) impl_->pool->stop();
    // Reset by hand because impl_ is declared before clock_ and timers_: left to itself it would
    // be destroyed after them, with unfinished tasks still inside.
    impl_.reset();
}

Executor ManualRuntime::executor() const { return impl_->context.get_executor(); }

BlockingPool& ManualRuntime::blocking() {
    if (!impl_->pool) impl_->pool = std::make_unique<BlockingPool>(1, 8, "halvern-test-block");
    return *impl_->pool;
}

std::size_t ManualRuntime::run_until_idle() {
    ScopedRuntimeHere here(RuntimeHere{executor(), &timers_});
    std::size_t total = 0;
    while (std::size_t n = impl_->context.poll()) total += n;
    return total;
}

void ManualRuntime::advance(Duration d) {
    // Lets ready tasks arm their deadlines before the clock moves.
    run_until_idle();
    timers_.advance(d, [this] { run_until_idle(); });
}

}  // namespace halvern::base::rt
