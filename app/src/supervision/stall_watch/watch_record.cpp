#include "app/src/supervision/stall_watch/watch_record.hpp"

#include <chrono>

namespace halvern::app::stall_watch {

std::uint64_t ms_since_epoch(const WatchRecord& record, base::Instant at) {
    if (at <= record.epoch) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at - record.epoch).count());
}

std::atomic<bool>& stop_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace halvern::app::stall_watch
