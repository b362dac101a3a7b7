#pragma once
// The updater's one way to run file work: on the runtime's blocking pool,
// waited for without a time limit, with a warning every 5 s from the start
// while it runs. A panic of the work is raised again in the calling task; a
// work that ends without a result because the runtime is shutting down
// leaves the caller suspended for good.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/src/updater/state/last_check.hpp"
#include "app/src/updater/state/update_state.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/timers.hpp"
#include "base/time.hpp"

namespace halvern::app::updater::task {

inline constexpr std::chrono::seconds kBlockingWatch{5};

namespace detail {
using base::whole_ms;
void log_still_waiting(const std::string& what, base::Duration waited);
void log_done(const std::string& what, base::Duration took);
void log_panicked(const std::string& what);
void log_ended_without_result(const std::string& what, std::string_view why);
// Never completes: the caller stays suspended until the runtime drops it.
[[nodiscard]] base::rt::Awaitable<void> park_for_good();
}  // namespace detail

template <class F, class R = std::invoke_result_t<F&>>
base::rt::Awaitable<R> run_update_blocking(base::rt::BlockingPool& pool, base::rt::Timers& timers, std::string what,
                                           F work) {
    static_assert(!std::is_void_v<R>, "blocking work gives a value");
    using Outcome = std::variant<R, std::exception_ptr>;
    const base::Instant start = timers.now();
    auto [tx, rx] = base::rt::oneshot<Outcome>();
    auto reply = std::make_shared<base::rt::OneshotSender<Outcome>>(std::move(tx));
    bool queued = pool.submit([reply, work = std::move(work)]() mutable {
        try {
            (void)reply->send(Outcome(std::in_place_index<0>, work()));
        } catch (...) {
            (void)reply->send(Outcome(std::in_place_index<1>, std::current_exception()));
        }
    });
    reply.reset();
    if (!queued) {
        detail::log_ended_without_result(what, "the blocking pool has stopped");
        co_await detail::park_for_good();
    }
    base::Instant watch = start + kBlockingWatch;
    for (;;) {
        auto got = co_await rx.recv(timers.at(watch));
        if (!got && got.error() == base::rt::RecvError::timed_out) {
            if (auto late = rx.try_recv()) {
                got = std::move(late);
            } else {
                detail::log_still_waiting(what, timers.now() - start);
                watch += kBlockingWatch;
                continue;
            }
        }
        if (!got) {
            detail::log_ended_without_result(what, "the work was dropped unrun");
            co_await detail::park_for_good();
            continue;
        }
        if (got->index() == 1) {
            detail::log_panicked(what);
            std::rethrow_exception(std::get<1>(*got));
        }
        detail::log_done(what, timers.now() - start);
        co_return std::get<0>(std::move(*got));
    }
}

// The work "read state.json": a missing or damaged file is the empty record
// (with one warning for a damaged one).
[[nodiscard]] UpdateState read_update_state_or_empty(const std::filesystem::path& dir);

}  // namespace halvern::app::updater::task
