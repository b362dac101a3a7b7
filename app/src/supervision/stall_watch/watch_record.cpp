/*
 * Turns instants into the record's milliseconds and holds the process's one stop flag, made on
 * first use.
 */
#include "app/src/supervision/stall_watch/watch_record.hpp"

#include <chrono>

namespace halvern::app::stall_watch {

std::uint64_t ms_since_epoch(const WatchRecord& record, base::Instant at) {
    return base::whole_ms(at - record.epoch);
}

std::atomic<bool>& stop_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace halvern::app::stall_watch
