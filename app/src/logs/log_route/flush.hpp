#pragma once
// Putting every buffered line of the open log files on disk before a
// diagnostics report reads them: one flush request handed to the writer
// thread under the router's lock, its acknowledgement awaited outside it,
// for at most the wait. Each call has its own answer channel.

#include <chrono>

#include "app/src/logs/log_route/router.hpp"
#include "base/runtime/timers.hpp"

namespace halvern::app::log_route {

inline constexpr base::Duration kFlushWait = std::chrono::milliseconds(2'000);

// True when the writer acknowledged within the wait; false when no writer
// runs, the request could not be queued, or the wait passed.
[[nodiscard]] bool flush_log_files(RouterShared& router, base::Duration wait = kFlushWait,
                                   base::rt::Timers& timers = base::rt::system_timers());

}  // namespace halvern::app::log_route
