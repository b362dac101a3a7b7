/*
 * Starts coroutine bodies on Asio executors and builds the errors that a join handle reports. The
 * spawning functions discard the body's completion, so a result reaches the handle only through
 * the sender the body carries. Blocking use takes another path: a private context runs on the
 * caller's thread until the body's completion handler stops it.
 */
#include "base/runtime/task.hpp"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/runtime/counted_executor.hpp"
#include "base/runtime/strand_of_task.hpp"
#include "base/thread.hpp"

namespace halvern::base::rt::detail {

namespace asio = boost::asio;

Executor new_strand(const Executor& executor) {
    Executor inner = executor;
    // target() matches only the exact stored type, so each kind of strand is probed in turn.
    // Without the unwrapping, a child's strand would be layered on its parent's and the two could
    // never run in parallel.
    if (const auto* s = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        inner = s->get_inner_executor();
    } else if (const auto* c = executor.target<asio::strand<CountedIo>>()) {
        inner = c->get_inner_executor();
    } else if (const auto* t = executor.target<asio::strand<Executor>>()) {
        inner = t->get_inner_executor();
    }
    // Strands of the concrete executors: a hop costs no type-erased call.
    if (const auto* io = inner.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    if (const auto* counted = inner.target<CountedIo>()) return asio::make_strand(*counted);
    return asio::make_strand(inner);
}

void spawn_on_strand(const Executor& executor, Awaitable<void> body) {
    asio::co_spawn(new_strand(executor), std::move(body), asio::detached);
}

void spawn_on_executor(const Executor& executor, Awaitable<void> body) {
    asio::co_spawn(executor, std::move(body), asio::detached);
}

Error task_panicked(const std::string& name, std::exception_ptr failure) {
    std::string what = exception_text(failure);
    report_panic({name, what});
    return Error("task " + name + " panicked: " + what, Errc::panicked);
}

Error task_dropped() { return Error("the task was dropped before it ended", Errc::stopped); }

Error task_still_running() { return Error("the task is still running", Errc::timed_out); }

void block_on_erased(Awaitable<void> body) {
    asio::io_context context(1);
    // Keeps run() from returning while the body waits on something outside this context, such as a
    // channel fed by another thread.
    auto work = asio::make_work_guard(context);
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(context, std::move(body), [&](std::exception_ptr e) {
        failure = e;
        done = true;
        work.reset();
        context.stop();
    });
    context.run();
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::logic_error("block_on: the task did not finish");
}

}  // namespace halvern::base::rt::detail
