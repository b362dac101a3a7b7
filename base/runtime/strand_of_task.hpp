#pragma once
// The strand a spawned task runs on, for the ways of spawning that need to
// know it before the task starts.

#include <boost/asio/any_io_executor.hpp>

namespace halvern::base::rt::detail {

// A new strand of `executor`'s context (a strand given is unwrapped first,
// so a task spawned from a task gets a strand of its own).
[[nodiscard]] boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor);

}  // namespace halvern::base::rt::detail
