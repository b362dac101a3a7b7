/*
 * Keeps the record's tick fresh from a coroutine on the runtime. The stop is checked after the
 * sleep and before the next store, so a set flag lets no further tick through.
 */
#include "app/src/supervision/stall_watch/ticker.hpp"

#include <chrono>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"

namespace halvern::app::stall_watch {

// The coroutine shares ownership of the record, but timers and stop are references that must
// outlive it.
base::rt::Awaitable<void> run_ticker(std::shared_ptr<WatchRecord> record, base::rt::Timers& timers,
                                     const std::atomic<bool>& stop) {
    for (;;) {
        record->tick_ms.store(ms_since_epoch(*record, timers.now()));
        co_await base::rt::sleep_for(std::chrono::seconds(1), timers);
        if (stop.load()) {
            HLOG_TRACE("halvern_app_lib::stall_watch", "stall watch: the runtime's ticker stops");
            co_return;
        }
    }
}

}  // namespace halvern::app::stall_watch
