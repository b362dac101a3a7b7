#include "app/src/logs/log_route/flush.hpp"

#include "base/runtime/oneshot.hpp"

namespace halvern::app::log_route {

bool flush_log_files(RouterShared& router, base::Duration wait, base::rt::Timers& timers) {
    auto [ack, answer] = base::rt::oneshot<bool>();
    {
        std::lock_guard lock(router.state_mutex);
        if (!router.state.writer || router.state.closed) return false;
        if (!router.state.writer->tx.try_send(log_file::Flush{std::move(ack)})) return false;
    }
    auto got = answer.blocking_recv_for(wait, timers);
    return got.has_value() && *got;
}

}  // namespace halvern::app::log_route
