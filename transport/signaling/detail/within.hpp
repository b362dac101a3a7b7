#pragma once
// Runs one operation against a deadline of a `Timers` clock (the manual clock
// in tests). Only .cpp files include this (it pulls Asio in).

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/runtime/async.hpp"

namespace halvern::transport::signaling::detail {

template <class A>
struct AwaitableValue;
template <class T, class E>
struct AwaitableValue<boost::asio::awaitable<T, E>> {
    using type = T;
};

template <class T>
base::rt::Awaitable<void> store_into(base::rt::Awaitable<T> op, std::optional<T>& result) {
    result.emplace(co_await std::move(op));
}

template <class G>
base::rt::Awaitable<void> fire_at(base::rt::Deadline deadline, G on_fire) {
    co_await base::rt::sleep_until(deadline);
    on_fire();
}

// The operation's value, or nothing when the deadline came first: then
// `on_timeout` runs (closing the socket the operation uses), the operation is
// cancelled, and it has ended when this returns. `make_op` makes the
// operation; its captures are used only while it is made.
template <class F, class G>
auto within(base::rt::Deadline deadline, F make_op, G on_timeout)
    -> base::rt::Awaitable<std::optional<typename AwaitableValue<std::invoke_result_t<F&>>::type>> {
    using namespace boost::asio::experimental::awaitable_operators;
    using T = typename AwaitableValue<std::invoke_result_t<F&>>::type;
    // Both run on this strand. The first to end decides: an operation that
    // ended as the deadline came keeps its value; one the deadline cut off
    // gives nothing, whatever it ends with once cancelled.
    std::optional<T> result;
    bool timed_out = false;
    auto op = store_into(make_op(), result);
    auto timer = fire_at(deadline, [&] {
        if (result) return;
        timed_out = true;
        on_timeout();
    });
    co_await (std::move(op) || std::move(timer));
    if (timed_out) co_return std::nullopt;
    co_return std::move(result);
}

template <class F>
auto within(base::rt::Deadline deadline, F make_op) {
    return within(deadline, std::move(make_op), [] {});
}

}  // namespace halvern::transport::signaling::detail
