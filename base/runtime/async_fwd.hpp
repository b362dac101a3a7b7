#pragma once
// Asio's coroutine type, named without Asio's headers. The channels declare
// their awaitable operations with it, so that code using only their blocking
// side (OS threads) does not pull Asio in; code that writes coroutines
// includes "base/runtime/async.hpp".

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

#include <type_traits>

namespace halvern::base::rt {

// What a coroutine of the runtime returns (the same type as
// `boost::asio::awaitable<T>`).
template <class T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

namespace detail {
// `U`, spelled so that it depends on `T`. A coroutine member of a class
// template whose result does not mention `T` needs it: its promise type is
// then looked up where it is used (with Asio's header at hand), not where
// it is defined.
template <class T, class U>
using DependentOn = std::conditional_t<std::is_same_v<T, T>, U, U>;
}  // namespace detail

}  // namespace halvern::base::rt
