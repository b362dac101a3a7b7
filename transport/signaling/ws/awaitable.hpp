#pragma once
// Asio's coroutine type, named without Asio's headers.

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace halvern::transport::signaling::ws {

template <class T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace halvern::transport::signaling::ws
