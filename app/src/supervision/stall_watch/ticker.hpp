#pragma once
// The runtime's ticker: a task that proves once a second that the runtime
// still runs tasks. A runtime whose workers are all blocked cannot run it,
// so the record's tick stands still; that is what the watch looks at.

#include <atomic>
#include <memory>

#include "app/src/supervision/stall_watch/watch_record.hpp"
#include "base/runtime/async_fwd.hpp"
#include "base/runtime/timers.hpp"

namespace halvern::app::stall_watch {

// Stores the time into `tick_ms` at once, then after each second on
// `timers`, and ends after the second in which `stop` was set.
[[nodiscard]] base::rt::Awaitable<void> run_ticker(std::shared_ptr<WatchRecord> record,
                                                   base::rt::Timers& timers = base::rt::system_timers(),
                                                   const std::atomic<bool>& stop = stop_flag());

}  // namespace halvern::app::stall_watch
